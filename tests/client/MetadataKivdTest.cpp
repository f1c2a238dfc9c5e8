// The metadata functions of the client library against a real kivd: the daemon's answers and
// log lines for good and bad attribute lists, view and multicast flows, and flagged attributes
// while no RSVP instance runs.
#include "KivdProcess.h"
#include "TestAddresses.h"
#include "kiv.h"

#include "xdr/CppXdrSizer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

// Reinterprets a C string as the unsigned character pointer the library functions take; nothing is
// copied, so the result is valid only while the text is.
const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

kiv_variant_t number(uint32_t v)
{
    // Value-initialised so that the parts of the union not written below stay zero.
    kiv_variant_t value{};
    value.datatype = KIV_DATA_TYPE_UINT32;
    value.u.ulvalue = v;
    return value;
}

// The variant points at the text, which must outlive it.
kiv_variant_t text(const std::string& s)
{
    kiv_variant_t value{};
    value.datatype = KIV_DATA_TYPE_STRING;
    // The cast only removes constness to fit the variant's field. The variant shares the
    // std::string's buffer, so the string must not change or die while the variant is in use.
    value.u.strvalue = const_cast<unsigned char*>(u(s.c_str()));
    return value;
}

// Collects attributes in a vector so get() can pass the library a count and pointer. That view
// borrows the vector's storage, so any later add() can leave an earlier view dangling.
struct List {
    std::vector<kiv_md_attribute_t> attrs;
    List& add(uint32_t id, kiv_variant_t value, bool signal = false)
    {
        attrs.push_back(kiv_md_attribute_t{id, value, signal});
        return *this;
    }
    // Valid until the next add() or until this List is destroyed.
    kiv_md_attribute_list_t get() { return kiv_md_attribute_list_t{attrs.size(), attrs.data()}; }
    // Measures the list's encoded size with the same sizer used for the wire encoding. The test
    // uses it to build strings whose list lands on an exact byte count.
    uint64_t xdrSize()
    {
        kiv_md_attribute_list_t l = get();
        kiv::CppXdrSizer sizer;
        sizer.handle(kiv::CppXdr::PRINT_TYPENAME, l);
        return sizer.getSize();
    }
};

// The ids of a flow's list, or the negative result.
std::vector<long long> idsOf(kiv_handle_t flow)
{
    kiv_md_attribute_list_t* got = nullptr;
    const kiv_err_t r = kiv_md_get_attributes(flow, &got);
    // On failure the error code becomes the only element, so callers compare a single vector
    // whether the call failed or not; got is not freed on this path.
    if (r != 0)
        return {r};
    std::vector<long long> ids;
    for (size_t i = 0; i < got->num_attrs; ++i)
        ids.push_back(got->attrs[i].id);
    // The ids are copied out first, because the list the library returned is released here with
    // the library's own free function.
    kiv_md_attribute_list_free(got);
    return ids;
}

} // namespace

// One daemon and one session with three flows: a read/write flow, a view on the same endpoints,
// and a flow to a multicast group. A table of set calls is run on them, followed by reads, the
// older flagged interface and clears.
TEST(MetadataAgainstKivd, ListsViewsMulticastAndAbsentRsvp)
{
    e2e::Daemon kivd;
    ASSERT_TRUE(kivd.startServing({})) << kivd.output().toStdString();
    // Must be set before kiv_init2 so the library connects to this daemon's port.
    qputenv("KIV_IPC_PORT", QByteArray::number(kivd.port()));
    kiv_client_attr_t attr{};
    ASSERT_EQ(kiv_init2(u("metadata"), u("1.0"), &attr), 0) << kivd.output().toStdString();

    kiv_handle_t session = 0, flow = 0, view = 0, multicast = 0;
    ASSERT_EQ(kiv_session_create(&session), 0);
    const kiv_netaddr_t local = testaddr::v4("10.0.0.1", 5000), remote = testaddr::v4("10.0.0.2", 6000);
    const kiv_netaddr_t group = testaddr::v4("239.1.1.1", 6000);
    ASSERT_EQ(kiv_flow_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &flow), 0);
    ASSERT_EQ(kiv_flow_view_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &view), 0);
    ASSERT_EQ(kiv_flow_create(session, &local, &group, KIV_IP_PROTOCOL_UDP, &multicast), 0);

    // A string attribute whose list encodes to exactly 10240 bytes, and the next larger size
    // (the encoding grows in steps of four bytes).
    const std::string empty;
    // An attribute with an empty string gives the fixed overhead, base. A string of 10240 − base
    // characters then makes the list exactly 10240 bytes, and 10244 − base makes it the next
    // possible size. For example, base 20 gives strings of 10220 and 10224 characters.
    List probe;
    probe.add(1, text(empty));
    const uint64_t base = probe.xdrSize();
    const std::string fits(10240 - base, 'f'), over(10244 - base, 'o');
    // Confirms the overhead arithmetic held, so the "10240 bytes" case really sits at the limit.
    ASSERT_EQ(List().add(1, text(fits)).xdrSize(), 10240u);
    const std::string huge(65536, 'h');
    kiv_variant_t real{};
    real.datatype = KIV_DATA_TYPE_DOUBLE;
    real.u.dvalue = 0.5;
    // A string variant whose pointer stays null from value-initialisation, to check that the
    // daemon stores and returns a null text.
    kiv_variant_t nullText{};
    nullText.datatype = KIV_DATA_TYPE_STRING;

    // One set call: the flow to use, the list to send, the expected result and the daemon log line
    // to wait for. A null log means only the return code is checked.
    struct Case {
        const char* name;
        kiv_handle_t flow;
        List list;
        kiv_err_t result;
        const char* log;
    } cases[] = {
        {"empty", flow, List(), KIV_ERR_INVALID_PARAMETER, "Metadata attributes cannot be set. Attribute list is empty"},
        {"10244 bytes", flow, List().add(1, text(over)), KIV_ERR_PARAMETER_TOO_BIG,
         "Metadata attributes cannot be set. Attribute list is too large in memory"},
        // The record codec's text limit refuses it before it leaves the application.
        {"65536-byte string", flow, List().add(1, text(huge)), KIV_ERR_INVALID_PARAMETER, nullptr},
        {"repeated id", flow, List().add(5, number(1)).add(7, number(2)).add(5, number(3)), KIV_ERR_INVALID_PARAMETER,
         "A duplicated attribute ID (5) has been encountered at position 2"},
        {"double", flow, List().add(1, number(1)).add(2, real), KIV_ERR_INVALID_PARAMETER,
         "An invalid variant type (1) has been encountered at position 1"},
        {"view", view, List().add(1, number(1)), KIV_ERR_PERMISSION_DENIED,
         "Metadata attributes cannot be set. Flow must be in READ/WRITE mode"},
        {"multicast", multicast, List().add(1, number(1)), KIV_ERR_INVALID_PARAMETER,
         "Metadata on a multicast flow is not supported"},
        {"flagged, no RSVP", flow, List().add(1, number(1), true), KIV_ERR_SERVICE_UNAVAILABLE,
         "Metadata command cannot be executed because the RSVP protocol is not available"},
        {"10240 bytes", flow, List().add(1, text(fits)), KIV_OK, nullptr},
        {"9, 3, 5 and a null text", flow, List().add(9, number(9)).add(3, nullText).add(5, number(5)), KIV_OK, nullptr},
    };
    // Cases run in order on shared flows, so order matters. The last case that succeeds decides
    // what the reads below see, and its ids 9, 3, 5 replace the earlier id 1 instead of adding to
    // it.
    for (Case& c : cases) {
        // l borrows c.list's vector, which nothing changes during the call.
        kiv_md_attribute_list_t l = c.list.get();
        EXPECT_EQ(kiv_md_set_attributes(c.flow, &l), c.result) << c.name;
        if (c.log) {
            EXPECT_TRUE(kivd.waitForOutput(c.log, 5000)) << c.name;
        }
    }
    // Checked once after all the cases rather than tied to any single one of them.
    EXPECT_TRUE(kivd.waitForOutput("Metadata attributes cannot be set because of a protocol error (-11)", 1000));
    // The ids come back ascending even though they were set as 9, 3, 5.
    EXPECT_EQ(idsOf(flow), (std::vector<long long>{3, 5, 9}));
    EXPECT_EQ(idsOf(view), (std::vector<long long>{3, 5, 9})) << "a view reads what its read/write flow set";
    kiv_md_attribute_list_t* got = nullptr;
    ASSERT_EQ(kiv_md_get_attributes(flow, &got), 0);
    // Index 0 is id 3, the attribute that was sent with a null text.
    EXPECT_EQ(got->attrs[0].value.datatype, KIV_DATA_TYPE_STRING);
    // A null pointer and an empty string are both accepted as the returned form of the null text.
    EXPECT_EQ(got->attrs[0].value.u.strvalue == nullptr || got->attrs[0].value.u.strvalue[0] == 0, true);
    kiv_md_attribute_list_free(got);

    // The older form signals every attribute: refused with -11 here, and nothing changes.
    kiv_md_attr_t older[2] = {{1, number(1)}, {2, number(2)}};
    kiv_md_attr_list_t olderList{2, older};
    EXPECT_EQ(kiv_md_set_attr(flow, &olderList), KIV_ERR_SERVICE_UNAVAILABLE);
    // The refused call left the stored list exactly as it was.
    EXPECT_EQ(idsOf(flow), (std::vector<long long>{3, 5, 9}));
    kiv_md_attr_list_t* flagged = nullptr;
    // The older getter returns only flagged attributes, so it returns an empty list rather than an
    // error.
    ASSERT_EQ(kiv_md_get_attr(flow, &flagged), 0);
    ASSERT_NE(flagged, nullptr);
    EXPECT_EQ(flagged->num_attrs, 0u) << "nothing stored is flagged";
    kiv_md_attr_list_free(flagged);

    // A view cannot clear, just as it cannot set.
    EXPECT_EQ(kiv_md_clear_attr(view), KIV_ERR_PERMISSION_DENIED);
    EXPECT_EQ(kiv_md_clear_attr(flow), 0);
    EXPECT_EQ(idsOf(flow), (std::vector<long long>{}));
    // Clearing an already empty list still succeeds.
    EXPECT_EQ(kiv_md_clear_attr(flow), 0) << "nothing to clear";
    // A handle never issued to this client yields the invalid-handle code as idsOf's single
    // element.
    EXPECT_EQ(idsOf(0x0200000000000999ull), (std::vector<long long>{KIV_ERR_INVALID_HANDLE}));

    // The library is shut down before the daemon it talks to is stopped.
    EXPECT_EQ(kiv_exit(), 0);
    EXPECT_EQ(kivd.stop(), 0);
}
