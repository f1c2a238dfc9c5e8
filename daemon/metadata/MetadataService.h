#pragma once

#include "core/FiveTuple.h"
#include "core/Handle.h"
#include "core/Service.h"

#include "log/Logger.h"
#include "kiv/MetadataInterface.h"

#include <QByteArray>
#include <QObject>

#include <unordered_map>

namespace kiv {

class Flow;

// The metadata attributes applications attach to their flows: one shared, read-only list per
// 5-tuple; flagged attributes are signalled along the flow's path by the RSVP instance, every
// accepted list goes to the traffic rules, and management hears of changes.
class MetadataService : public QObject, public ServiceImpl, public MetadataInterface {
    Q_OBJECT

public:
    struct TupleHash {
        size_t operator()(const FiveTuple& tuple) const;
    };
    // A flow's list as stored: its encoding in id order, which answers reads and tells a repeated
    // list from a changed one, and whether any of its attributes is signalled.
    struct StoredAttributes {
        QByteArray encoded;
        bool signalled = false;
    };
    using AttributeTable = std::unordered_map<FiveTuple, StoredAttributes, TupleHash>;

    // Written into every field specifier of a metadata block: one number of our own. Until the
    // product has an IANA private enterprise number, RFC 5612's documentation number.
    static constexpr uint32_t enterpriseNumber = 32473;
    static constexpr uint16_t blockTemplateId = 300;

    MetadataService(ClientManager& clientManager, ProtocolManager& protocolManager);
    ~MetadataService() override;

    QString name() const override { return QStringLiteral("Metadata"); }

    int setFlowAttrsOld(ClientSessionInfo& client, const SetAttrsOldParams& in) override;
    int getFlowAttrsOld(ClientSessionInfo& client, const uint64_t& handle, kiv_md_attr_list_t& out) override;
    int setFlowAttributes(ClientSessionInfo& client, const SetAttrsParams& in) override;
    int getFlowAttributes(ClientSessionInfo& client, const uint64_t& handle, kiv_md_attribute_list_t& out) override;
    int clearFlowAttributes(ClientSessionInfo& client, const uint64_t& handle) override;

    int setFlowAttributesImpl(ClientSessionInfo& client, Handle handle, const kiv_md_attribute_list_t& list);

    // A deep copy of the list stored for the flow's 5-tuple (empty when none): 0, or -7.
    static int copyFlowAttributes(const Flow& flow, kiv_md_attribute_list_t& out);
    // The process-wide table; it outlives the service.
    static AttributeTable& attributeTable();

    // The metadata block of the list's flagged attributes, appended to `out`; false (logged)
    // when it cannot be built.
    static bool encodeAttributes(const kiv_md_attribute_list_t& list, QByteArray& out);
    int signalAttributes(ClientSessionInfo& client, const Flow& flow, const kiv_md_attribute_list_t& list);
    int unsignalAttributes(ClientSessionInfo& client, const Flow& flow);
    bool isRsvpRunning() const;

public Q_SLOTS:
    void flowDeletionPending(ClientSessionInfo* client, Flow* flow);
    void limitsChanged();

private:
    void debug(const QString& text);
    int clearStoredAttributes(ClientSessionInfo& client, Flow& flow);
    void sendFlowUpdated(ClientSessionInfo& client, const Flow& flow);

    ProtocolManager& _protocolManager;
    Logger& _logger;
    quint32 _maxAttributesKb;
};

} // namespace kiv
