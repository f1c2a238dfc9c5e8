// Received RSVP messages into an endpoint stack that holds a few sessions (own metadata and
// transport senders, received transport and metadata state) with both clients enabled. The
// input is cut into messages at each header's length; after them a timer tick far ahead times
// every received state out. The clients read every notification's data and, on a session going
// down, use the handle they were given; the database must stay consistent throughout.
#include "RsvpTestSupport.h"
#include "rsvp/RsvpStack.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace kiv;
using namespace rsvptest;

namespace {

int64_t now = 1000000;
int64_t fakeClock() { return now; }

rsvptest::RecordingSenderReceiver& sink()
{
    static rsvptest::RecordingSenderReceiver layer;
    layer.record = false;
    return layer;
}

volatile uint8_t seen = 0;

void touch(const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; ++i)
        seen = uint8_t(seen + data[i]);
}

int tpCallback(rsvp_tp_info* info, rsvp_session_handle handle)
{
    touch(info->data, info->data_len);
    if (info->event == RSVP_EVT_SESSION_DOWN && handle != RSVP_NO_SESSION) {
        // The session is still there while its client is told.
        if (!rsvp_session_from_handle(handle))
            std::abort();
        rsvp_ep_api_tp_terminate_session(handle);
    }
    return 0;
}

int fmdCallback(rsvp_fmd_info* info, rsvp_session_handle handle)
{
    touch(info->data, info->data_len);
    if (info->event == RSVP_EVT_SESSION_DOWN && !rsvp_session_from_handle(handle))
        std::abort();
    return 0;
}

Bytes dataObject(uint8_t classNum, const Bytes& payload)
{
    std::vector<uint8_t> o;
    rsvp_build_data_object(classNum, payload.data(), payload.size(), o);
    return o;
}

void feed(const Bytes& m) { handle_rsvp_packet(m.data(), int(m.size()), addr("192.0.2.1"), 64); }

void populate()
{
    rsvp_ep_api_stop();
    rsvp_ep_api_start_on(sink());
    rsvp_ep_api_tp_init(7, tpCallback);
    rsvp_ep_api_tp_init(1, tpCallback);
    rsvp_ep_api_fmd_init(fmdCallback);
    rsvp_ep_api_set_max_sessions(8);
    const Bytes payload{1, 2, 3, 4, 5};
    rsvp_fmd_info md{};
    md.src_addr = addr("192.0.2.1", 6000);
    md.dest_addr = addr("192.0.2.10", 5004);
    md.protocol = 17;
    md.data = const_cast<uint8_t*>(payload.data());
    md.data_len = uint16_t(payload.size());
    rsvp_session_handle h;
    rsvp_ep_api_fmd_initiate_session(&md, &h);
    rsvp_tp_info tp{};
    tp.src_addr = addr("192.0.2.1", 6000);
    tp.dest_addr = addr("192.0.2.10", 5004);
    tp.initiator = addr("192.0.2.99");
    tp.protocol = 17;
    tp.client_id = 1;
    tp.instance_id = 0x0102;
    tp.data = const_cast<uint8_t*>(payload.data());
    tp.data_len = uint16_t(payload.size());
    rsvp_ep_api_tp_initiate_session(&tp, &h);
    for (const golden::Form& f : golden::forms())
        feed(golden::path(f, {dataObject(f.ctype == 19 || f.ctype == 25 ? 233 : 234, {9, 9})}));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        rsvp_ep_api_set_log_level(0);
        rsvp_ep_set_clock(fakeClock);
        return true;
    }();
    (void)ready;
    if (size > 65535)
        return 0;
    now = 1000000;
    populate();
    // Messages one after another, each in an allocation of its own size so that any read past
    // it is seen.
    size_t at = 0;
    while (at < size) {
        size_t length = size - at;
        if (length >= 8) {
            const size_t declared = size_t(data[at + 6] << 8 | data[at + 7]);
            if (declared >= 8 && declared <= length)
                length = declared;
        }
        const std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
        std::memcpy(bytes.get(), data + at, length);
        handle_rsvp_packet(bytes.get(), int(length), addr("192.0.2.1"), 64);
        at += length;
    }
    rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1);
    now += 30000000;
    rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1);
    // Only the own senders outlive the time-out.
    if (rsvp_db_count() > 2)
        std::abort();
    return 0;
}
