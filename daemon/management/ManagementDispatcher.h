#pragma once

namespace kiv {

class CallDispatcher;

// The management endpoint's call dispatcher while an endpoint runs, else null: the endpoint
// sets it once built and clears it before it goes. Parts of the plane that call the endpoint's
// own functions (the notification senders' station keep-alive) find it here.
CallDispatcher* managementDispatcher();
void setManagementDispatcher(CallDispatcher* dispatcher);

} // namespace kiv
