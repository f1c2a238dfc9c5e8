// The locations of the machine that the daemon learnt from the network.

#include "ApiHelpers.h"
#include "PayloadHandler.h"
#include "kiv/LocationInterface.h"

using namespace kiv;

kiv_err_t kiv_location_get_all(kiv_location_list_t** locations)
{
    // A null output pointer is checked before the client, so it yields KIV_ERR_INVALID_PARAMETER
    // even before initialisation.
    if (!locations)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    // The lambda fills the record that getInto provides, through the Location stub, and returns
    // the stub's code. getInto decides what ends up in *locations.
    return getInto(locations, [client](kiv_location_list_t& list) {
        return client->getLocation()->getAll(client->getClientSession(), list);
    });
}

kiv_err_t kiv_location_get_best(kiv_location_t** location)
{
    if (!location)
        return KIV_ERR_INVALID_PARAMETER;
    KivClient* client = startedClient();
    if (!client)
        return KIV_ERR_NO_INIT;
    return getInto(location, [client](kiv_location_t& record) {
        return client->getLocation()->getBest(client->getClientSession(), record);
    });
}

void kiv_location_free(kiv_location_t* location) { freeRecord(location); }

void kiv_location_list_free(kiv_location_list_t* locations) { freeRecord(locations); }

kiv_err_t kiv_event_attr_location_handler_set(kiv_event_attr_t* attr, kiv_event_location_handler handler)
{
    // A null attr is rejected through refuse with this message. The handler itself is not checked
    // here and may be null.
    if (!attr)
        return refuse("kiv_event_attr_location_handler_set called with NULL attr");
    setTypedHandler<kiv_location_t>(*attr, handler);
    return KIV_OK;
}
