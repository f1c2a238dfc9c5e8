// Free functions of the shared records.

#include "RecordCopy.h"

using namespace kiv;

// Releases records handed to the application. Each function frees the record's members and then
// the record itself, and does nothing for null.
void kiv_buff_val_free(kiv_buff_val_t* value) { freeRecord(value); }
void kiv_netaddr_list_free(kiv_netaddr_list_t* list) { freeRecord(list); }
void kiv_string_list_free(kiv_string_list_t* list) { freeRecord(list); }
void kiv_variant_free(kiv_variant_t* variant) { freeRecord(variant); }
