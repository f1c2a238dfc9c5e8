// String and binary maps: flat arrays of items in insertion order with unique, non-empty keys.
// Both families share one body; they differ in how a value is copied.

#include "ApiHelpers.h"
#include "capi/KivUtil.h"

#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// Value traits for string maps: a value is a NUL-terminated byte string, duplicated with kivDup on
// the way in and on the way out, and freed with free.
struct TextValues {
    using Map = kiv_map_t;
    using Item = kiv_map_item_t;
    using In = unsigned char;
    using Out = unsigned char*;

    static kiv_err_t copyIn(const In* value, unsigned char*& copy)
    {
        copy = kivDup(value);
        return copy ? KIV_OK : KIV_ERR_NO_MEMORY;
    }
    static void store(Item& item, unsigned char* copy) { item.value = copy; }
    static void discard(unsigned char* copy) { std::free(copy); }
    static kiv_err_t copyOut(const Item& item, Out* out)
    {
        *out = kivDup(item.value);
        return *out ? KIV_OK : KIV_ERR_NO_MEMORY;
    }
};

// Value traits for binary maps: the item holds a kiv_buff_val_t by value, filled with copyRecord
// and released with releaseRecord.
struct BinaryValues {
    using Map = kiv_binary_map_t;
    using Item = kiv_binary_map_item_t;
    using In = kiv_buff_val_t;
    using Out = kiv_buff_val_t*;

    // A value the codec refuses (over its byte-array limit) is too big for the map.
    static kiv_err_t copyIn(const In* value, kiv_buff_val_t& copy)
    {
        // Checked before copying, so an oversized value is rejected without allocating.
        if (value->data_len > CppXdr::MAX_BYTES)
            return KIV_ERR_PARAMETER_TOO_BIG;
        // Any copyRecord failure is reported as KIV_ERR_NO_MEMORY.
        return copyRecord(copy, *value) == KIV_OK ? KIV_OK : KIV_ERR_NO_MEMORY;
    }
    static void store(Item& item, const kiv_buff_val_t& copy) { item.value = copy; }
    static void discard(kiv_buff_val_t& copy) { releaseRecord(copy); }
    static kiv_err_t copyOut(const Item& item, Out* out)
    {
        *out = cloneRecord(&item.value);
        return *out ? KIV_OK : KIV_ERR_NO_MEMORY;
    }
};

// Logs the function name followed by the text, then returns code, which is
// KIV_ERR_INVALID_PARAMETER unless another is given.
kiv_err_t fail(const char* function, const QString& text, kiv_err_t code = KIV_ERR_INVALID_PARAMETER)
{
    log_error(QString::fromLatin1(function) + text);
    return code;
}

// Linear scan with kiv_streq that returns the index of the first equal key, or -1. Keys are kept
// unique, so the first match is the only one.
template <class Item>
long findKey(const Item* items, size_t count, const unsigned char* key)
{
    for (size_t i = 0; i < count; ++i)
        if (kiv_streq(reinterpret_cast<const char*>(items[i].key), reinterpret_cast<const char*>(key)))
            return long(i);
    return -1;
}

template <class V>
kiv_err_t mapCreate(const char* function, typename V::Map** map)
{
    if (!map)
        return fail(function, QStringLiteral(": map is NULL"));
    *map = allocRecord<typename V::Map>();
    return *map ? KIV_OK : KIV_ERR_NO_MEMORY;
}

// The value is copied first, so every later failure goes through the single discard at the end.
// Only the success path returns early, because the copy then belongs to the new item.
template <class V, class Copy>
kiv_err_t mapAdd(const char* function, typename V::Map* map, const unsigned char* key, const typename V::In* value)
{
    if (!value)
        return fail(function, QStringLiteral(": value is NULL"));
    Copy copy{};
    const kiv_err_t copied = V::copyIn(value, copy);
    if (copied != KIV_OK)
        return copied;
    kiv_err_t rc = KIV_OK;
    unsigned char* keyCopy = nullptr;
    // The map and key are checked only after the copy, so a null map with a valid value still
    // allocates and then discards the copy.
    if (!map) {
        rc = fail(function, QStringLiteral(": map is NULL"));
    } else if (!key || !*key) {
        rc = fail(function, QStringLiteral(": key is NULL or its length is 0"));
    } else if (findKey(map->items, map->num_items, key) >= 0) {
        rc = fail(function, QStringLiteral(": key '") + QString::fromUtf8(reinterpret_cast<const char*>(key)) +
                                QStringLiteral("' already in the map"));
    } else if (!(keyCopy = kivDup(key))) {
        rc = KIV_ERR_NO_MEMORY;
    } else {
        // Grows by exactly one item per add. map->items and num_items change only after realloc
        // succeeds, so a failure leaves the map as it was.
        auto* grown = static_cast<typename V::Item*>(std::realloc(map->items, (map->num_items + 1) * sizeof(typename V::Item)));
        if (!grown) {
            std::free(keyCopy);
            rc = fail(function, QStringLiteral(": could not allocate memory for a new (key, value) pair"), KIV_ERR_NO_MEMORY);
        } else {
            typename V::Item& item = grown[map->num_items];
            // Zeroed so that any item field beyond key and value starts at zero.
            std::memset(static_cast<void*>(&item), 0, sizeof item);
            item.key = keyCopy;
            V::store(item, copy);
            map->items = grown;
            ++map->num_items;
            return KIV_OK;
        }
    }
    V::discard(copy);
    return rc;
}

// A missing key returns KIV_ERR_INVALID_PARAMETER without a log line. A found value is copied, so
// the caller owns *value.
template <class V>
kiv_err_t mapGet(const char* function, const typename V::Map* map, const unsigned char* key, typename V::Out* value)
{
    if (!map)
        return fail(function, QStringLiteral(": map is NULL"));
    if (!key)
        return fail(function, QStringLiteral(": key is NULL"));
    if (!value)
        return fail(function, QStringLiteral(": value is NULL"));
    const long i = findKey(map->items, map->num_items, key);
    if (i < 0)
        return KIV_ERR_INVALID_PARAMETER;
    return V::copyOut(map->items[i], value);
}

// Returns a new list whose strings are copies of the keys in insertion order. For an empty map,
// the list is returned with no strings allocated.
template <class V>
kiv_err_t mapKeys(const char* function, const typename V::Map* map, kiv_string_list_t** keys)
{
    if (!map)
        return fail(function, QStringLiteral(": map is NULL"));
    if (!keys)
        return fail(function, QStringLiteral(": keys is NULL"));
    *keys = nullptr;
    kiv_string_list_t* list = allocRecord<kiv_string_list_t>();
    if (!list)
        return KIV_ERR_NO_MEMORY;
    if (map->num_items) {
        // calloc leaves unfilled slots null, and num_strings is set before the loop, so freeRecord
        // on a partly built list sees every slot.
        list->strings = static_cast<unsigned char**>(std::calloc(map->num_items, sizeof(unsigned char*)));
        if (!list->strings) {
            std::free(list);
            return KIV_ERR_NO_MEMORY;
        }
        list->num_strings = map->num_items;
        for (size_t i = 0; i < map->num_items; ++i) {
            list->strings[i] = kivDup(map->items[i].key);
            if (!list->strings[i]) {
                freeRecord(list);
                return KIV_ERR_NO_MEMORY;
            }
        }
    }
    *keys = list;
    return KIV_OK;
}

template <class V>
kiv_err_t mapRemove(const char* function, typename V::Map* map, const unsigned char* key)
{
    if (!map)
        return fail(function, QStringLiteral(": map is NULL"));
    if (!key)
        return fail(function, QStringLiteral(": key is NULL"));
    const long found = findKey(map->items, map->num_items, key);
    if (found < 0)
        return KIV_ERR_INVALID_PARAMETER;
    // Removing the only item releases the whole map as mapClear does, rather than reallocating to
    // zero size.
    if (map->num_items == 1) {
        releaseRecord(*map);
        return KIV_OK;
    }
    const size_t i = size_t(found);
    releaseRecord(map->items[i]);
    // Later items move down one place to keep insertion order. For example, removing index 1 of 4
    // moves the items at 2 and 3, which is 2 times sizeof Item bytes.
    std::memmove(static_cast<void*>(&map->items[i]), &map->items[i + 1], (map->num_items - i - 1) * sizeof(typename V::Item));
    --map->num_items;
    // The new size is at least one item here, since the single-item case returned above.
    auto* shrunk = static_cast<typename V::Item*>(std::realloc(map->items, map->num_items * sizeof(typename V::Item)));
    // If shrinking fails, the old, larger block stays in use. The vacated last slot is zeroed, and
    // the call still succeeds with only a log line.
    if (!shrunk) {
        fail(function, QStringLiteral(": could not shrink allocated memory"));
        std::memset(static_cast<void*>(&map->items[map->num_items]), 0, sizeof(typename V::Item));
    } else {
        map->items = shrunk;
    }
    return KIV_OK;
}

template <class Map>
kiv_err_t mapSize(const char* function, const Map* map, uint64_t* size)
{
    if (!map)
        return fail(function, QStringLiteral(": map is NULL"));
    if (!size)
        return fail(function, QStringLiteral(": size is NULL"));
    *size = map->num_items;
    return KIV_OK;
}

template <class Map>
kiv_err_t mapClear(const char* function, Map* map)
{
    if (!map)
        return fail(function, QStringLiteral(": map is NULL"));
    releaseRecord(*map);
    return KIV_OK;
}

} // namespace

kiv_err_t kiv_map_create(kiv_map_t** map) { return mapCreate<TextValues>("kiv_map_create", map); }
kiv_err_t kiv_map_add(kiv_map_t* map, const unsigned char* key, const unsigned char* value)
{
    // Copy is unsigned char* for string values: the duplicate pointer itself is what moves into
    // the item.
    return mapAdd<TextValues, unsigned char*>("kiv_map_add", map, key, value);
}
kiv_err_t kiv_map_get(const kiv_map_t* map, const unsigned char* key, unsigned char** value)
{
    return mapGet<TextValues>("kiv_map_get", map, key, value);
}
kiv_err_t kiv_map_keys(const kiv_map_t* map, kiv_string_list_t** keys) { return mapKeys<TextValues>("kiv_map_keys", map, keys); }
kiv_err_t kiv_map_remove(kiv_map_t* map, const unsigned char* key) { return mapRemove<TextValues>("kiv_map_remove", map, key); }
// mapSize and mapClear need no value traits, so the map type alone picks the instantiation.
kiv_err_t kiv_map_size(const kiv_map_t* map, uint64_t* size) { return mapSize("kiv_map_size", map, size); }
kiv_err_t kiv_map_clear(kiv_map_t* map) { return mapClear("kiv_map_clear", map); }
void kiv_map_free(kiv_map_t* map) { freeRecord(map); }

kiv_err_t kiv_binary_map_create(kiv_binary_map_t** map) { return mapCreate<BinaryValues>("kiv_binary_map_create", map); }
kiv_err_t kiv_binary_map_add(kiv_binary_map_t* map, const unsigned char* key, const kiv_buff_val_t* value)
{
    // Copy is kiv_buff_val_t, held by value until it is stored or discarded.
    return mapAdd<BinaryValues, kiv_buff_val_t>("kiv_binary_map_add", map, key, value);
}
kiv_err_t kiv_binary_map_get(const kiv_binary_map_t* map, const unsigned char* key, kiv_buff_val_t** value)
{
    return mapGet<BinaryValues>("kiv_binary_map_get", map, key, value);
}
kiv_err_t kiv_binary_map_keys(const kiv_binary_map_t* map, kiv_string_list_t** keys)
{
    return mapKeys<BinaryValues>("kiv_binary_map_keys", map, keys);
}
kiv_err_t kiv_binary_map_remove(kiv_binary_map_t* map, const unsigned char* key)
{
    return mapRemove<BinaryValues>("kiv_binary_map_remove", map, key);
}
kiv_err_t kiv_binary_map_size(const kiv_binary_map_t* map, uint64_t* size) { return mapSize("kiv_binary_map_size", map, size); }
kiv_err_t kiv_binary_map_clear(kiv_binary_map_t* map) { return mapClear("kiv_binary_map_clear", map); }
void kiv_binary_map_free(kiv_binary_map_t* map) { freeRecord(map); }
