#pragma once

#include "runtime/ClientSessionInfo.h"
#include "tls/Credentials.h"
#include "kiv.h"
#include "yang/KivClients.h"

#include <QString>

namespace kiv {

// What an application declared about itself (session data "ClientAttributes"): a deep copy of
// its first kiv_set_client_attributes record whose attr part later calls replace. Its end with
// the session is reported to management as client-disconnected.
class ClientAttributes : public ClientSessionData {
public:
    static const QString clientDataKey;

    // Copies the whole record; an uncopyable record leaves the attributes empty.
    ClientAttributes(ClientSessionInfo& session, const kiv_set_client_attributes_t& record);
    ~ClientAttributes() override;
    ClientAttributes(const ClientAttributes&) = delete;
    ClientAttributes& operator=(const ClientAttributes&) = delete;

    // Replaces the attr part (properties and credentials) and raises client-updated.
    void setAttributes(const kiv_client_attr_t& attr);
    // A deep copy of the attr part into a zeroed record of the caller.
    void getAttributes(kiv_client_attr_t& attr) const;
    const kiv_set_client_attributes_t& getRecord() const { return _record; }

private:
    ClientSessionInfo& _session;
    kiv_set_client_attributes_t _record;
};

// A management station's credentials for the session the management plane opened for it
// (session data "SessionCredentials"); the daemon core only tells whether a session has one.
class SessionCredentials : public ClientSessionData {
public:
    static const QString clientDataKey;

    explicit SessionCredentials(const Credentials& credentials = Credentials())
        : _credentials(credentials)
    {
    }
    const QString& getRole() const { return _credentials.getRole(); }
    const QString& getIdentity() const { return _credentials.getIdentity(); }
    const QString& getRootUrl() const { return _credentials.getRootUrl(); }
    void setRole(const QString& role) { _credentials.setRole(role); }
    void setRootUrl(const QString& rootUrl) { _credentials.setRootUrl(rootUrl); }

private:
    Credentials _credentials;
};

void fillClientDescriptor(const ClientSessionInfo& session, kc::ClientDescriptorGrouping& descriptor);
void raiseClientConnected(ClientSessionInfo& session);
void raiseClientUpdated(ClientSessionInfo& session);

} // namespace kiv
