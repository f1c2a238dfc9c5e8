// Client identity, client attributes and credentials.

#include "ApiHelpers.h"
#include "capi/KivUtil.h"
#include "kiv/TechInterface.h"

#include <cstdlib>
#include <cstring>

using namespace kiv;

namespace {

// Each string given to kiv_set_app_id may hold up to 128 characters: 128 passes, 129 is refused.
constexpr size_t MaxIdText = 128;

// A null text has length 0, so the optional appIdOpaque may be null.
size_t length(const unsigned char* text) { return text ? std::strlen(reinterpret_cast<const char*>(text)) : 0; }

kiv_err_t copyText(const unsigned char* text, unsigned char** out)
{
    *out = kivDup(text);
    // A null copy is reported as KIV_ERR_NO_MEMORY, whatever its cause.
    return *out ? KIV_OK : KIV_ERR_NO_MEMORY;
}

} // namespace

kiv_err_t kiv_client_attr_create(kiv_client_attr_t** attr)
{
    if (!attr)
        return refuse("kiv_attr_create: attr is NULL");
    *attr = allocRecord<kiv_client_attr_t>();
    return *attr ? KIV_OK : KIV_ERR_NO_MEMORY;
}

void kiv_client_attr_free(kiv_client_attr_t* attr) { freeRecord(attr); }

kiv_err_t kiv_client_attr_get_properties(const kiv_client_attr_t* attr, kiv_map_t** properties)
{
    return getProperties(attr, properties);
}

kiv_err_t kiv_client_attr_set_properties(kiv_client_attr_t* attr, const kiv_map_t* properties)
{
    return setProperties(attr, properties);
}

kiv_err_t kiv_client_attr_get_credentials(const kiv_client_attr_t* attr, kiv_credentials_t** credentials)
{
    if (!attr)
        return refuse("kiv_client_attr_get_credentials: attr is NULL");
    if (!credentials)
        return refuse("kiv_client_attr_get_credentials: credentials is NULL");
    // Whatever *credentials pointed to is freed first, so the caller must pass null or a record it
    // owns.
    freeRecord(*credentials);
    *credentials = cloneRecord(&attr->credentials);
    return *credentials ? KIV_OK : KIV_ERR_NO_MEMORY;
}

kiv_err_t kiv_client_attr_set_credentials(kiv_client_attr_t* attr, const kiv_credentials_t* credentials)
{
    if (!attr)
        return refuse("kiv_client_attr_set_credentials: attr is NULL");
    if (!credentials)
        return refuse("kiv_client_attr_set_credentials: credentials is NULL");
    kiv_credentials_t copy;
    // The copy is taken before attr->credentials is released, so it is still read even when the
    // caller passes attr's own credentials.
    const int rc = copyRecord(copy, *credentials);
    releaseRecord(attr->credentials);
    if (rc == KIV_OK)
        attr->credentials = copy;
    return rc;
}

kiv_err_t kiv_credentials_create_userpass(kiv_credentials_t** credentials, const unsigned char* domain,
                                          const unsigned char* trustedCA, const unsigned char* username,
                                          const unsigned char* password)
{
    if (!credentials)
        return refuse("kiv_credentials_create_userpass: Credentials is NULL");
    if (!domain)
        return refuse("kiv_credentials_create_userpass: Domain is NULL");
    if (!username)
        return refuse("kiv_credentials_create_userpass: Username is NULL");
    if (!password)
        return refuse("kiv_credentials_create_userpass: Password is NULL");
    kiv_credentials_t* record = allocRecord<kiv_credentials_t>();
    if (!record)
        return KIV_ERR_NO_MEMORY;
    record->creds_type = KIV_CREDS_TYPE_USERPASS;
    record->domain = kivDup(domain);
    record->u.userpass.username = kivDup(username);
    record->u.userpass.password = kivDup(password);
    record->trustedCA = kivDup(trustedCA);
    // trustedCA is optional: its copy counts as failed only when one was given. A failure frees
    // the partly filled record, and *credentials is left untouched.
    if (!record->domain || !record->u.userpass.username || !record->u.userpass.password || (trustedCA && !record->trustedCA)) {
        freeRecord(record);
        return KIV_ERR_NO_MEMORY;
    }
    *credentials = record;
    return KIV_OK;
}

void kiv_credentials_free(kiv_credentials_t* credentials) { freeRecord(credentials); }

kiv_err_t kiv_credentials_get_domain(const kiv_credentials_t* credentials, unsigned char** domain)
{
    if (!credentials || !domain)
        return refuse("kiv_credentials_get_domain: creds or domain is NULL");
    return copyText(credentials->domain, domain);
}

kiv_err_t kiv_credentials_get_trustedCA(const kiv_credentials_t* credentials, unsigned char** trustedCA)
{
    if (!credentials || !trustedCA)
        return refuse("kiv_credentials_get_trustedCA: creds or trustedCA is NULL");
    return copyText(credentials->trustedCA, trustedCA);
}

kiv_err_t kiv_credentials_get_username(const kiv_credentials_t* credentials, unsigned char** username)
{
    if (!credentials || !username)
        return refuse("kiv_credentials_get_username: creds or username is NULL");
    // Only user-name credentials hold one.
    const unsigned char* name = credentials->creds_type == KIV_CREDS_TYPE_USERPASS ? credentials->u.userpass.username : nullptr;
    // For credentials of any other type the name is null, and the result is reported as out of
    // memory.
    return copyText(name, username);
}

kiv_err_t kiv_set_app_id(const unsigned char* org_name, const unsigned char* app_name, const unsigned char* appIdOpaque)
{
    if (!org_name || !app_name)
        return refuse("kiv_set_app_id cannot be called with NULL org_name and/or app_name");
    // The lengths are checked before the client, so an over-long string is refused even before
    // kiv_init.
    if (length(org_name) > MaxIdText || length(app_name) > MaxIdText || length(appIdOpaque) > MaxIdText) {
        log_error(QStringLiteral("kiv_set_app_id cannot be called with strings longer than %1 characters").arg(MaxIdText));
        return KIV_ERR_INVALID_PARAMETER;
    }
    KivClient* client = startedClient("kiv_set_app_id cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    kiv_set_app_id_params_t params;
    params.orgName = kivDup(org_name);
    params.appName = kivDup(app_name);
    params.appIdOpaque = kivDup(appIdOpaque);
    const int rc = client->getTech()->setAppId(client->getClientSession(), params);
    // The duplicated strings are released whatever the call returns.
    releaseRecord(params);
    return rc;
}

kiv_err_t kiv_client_set_attr(const kiv_client_attr_t* attr)
{
    if (!attr)
        return refuse("kiv_client_set_attr: attr is NULL");
    KivClient* client = startedClient("kiv_client_set_attr cannot be called before kiv_init2()");
    if (!client)
        return KIV_ERR_NO_INIT;
    kiv_set_client_attributes_t attributes;
    std::memset(&attributes, 0, sizeof attributes);
    // A copy of the caller's record is only lent to the request: nothing of it is released here,
    // and the caller keeps ownership.
    attributes.attr = *attr;
    return client->getTech()->setClientAttributes(client->getClientSession(), attributes);
}

kiv_err_t kiv_client_get_attr(kiv_client_attr_t** attr)
{
    if (!attr)
        return refuse("kiv_client_get_attr: attr is NULL");
    KivClient* client = startedClient("kiv_client_get_attr cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // *attr is overwritten with a fresh record; a failure of the request leaves that record in
    // *attr for the caller to free.
    const int rc = kiv_client_attr_create(attr);
    if (rc < 0)
        return rc;
    return client->getTech()->getClientAttributes(client->getClientSession(), **attr);
}
