/*
 * Builds each registered helper in slot order, keeping the creators of one slot in the order they
 * were added and dropping any creator that returns null.
 */
#include "core/ManagementHelper.h"

#include <algorithm>

namespace kiv {

std::vector<std::unique_ptr<ManagementHelper>>
ManagementHelperCreators::createAll(const ManagementHelperContext& context) const
{
    std::vector<const std::pair<ManagementHelperSlot, Creator>*> order;
    for (const auto& entry : _creators)
        order.push_back(&entry);
    // Pointers are sorted so _creators itself stays untouched and createAll stays const;
    // stable_sort keeps equal slots in entry order.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<std::unique_ptr<ManagementHelper>> helpers;
    for (const auto* entry : order) {
        if (std::unique_ptr<ManagementHelper> helper = entry->second(context))
            helpers.push_back(std::move(helper));
    }
    return helpers;
}

} // namespace kiv
