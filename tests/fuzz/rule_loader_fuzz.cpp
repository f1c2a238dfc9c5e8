// The traffic-rules loader over any text: a refusal is an exception with a text, never a crash
// or a leak; what loads, loads the same way twice and evaluates without fault.
#include "FuzzSupport.h"

#include "log/LoggerBackend.h"
#include "metadata/rules/MetadataParser.h"
#include "metadata/rules/TrafficRulesLoader.h"

#include <exception>
#include <string>

namespace {

// Four attributes with ids 1 to 4. They are parsed once into the static catalogue, and the rules
// text is loaded against it.
const char* catalogueText = R"({"version": 1, "metadata": [{"source": "Orvan", "attribute": [
    {"id": 1, "name": "app-class", "type": "string", "value-list": ["interactive-video", "audio"]},
    {"id": 2, "name": "media-type", "type": "uint8", "value-map": {"audio": 1, "video": 2}},
    {"id": 3, "name": "count", "type": "uint32"},
    {"id": 4, "name": "tag", "type": "hex-string", "value-list": ["1A", "ff"]}]}]})";

// Rules logging goes to a backend that drops every message.
kiv::Logger& quietRulesLogger()
{
    struct Discard : kiv::LoggerBackend {
        void log(const QString&, const QString&, kiv::LoggerBase::Severity) override {}
        QString getName() const override { return QStringLiteral("discard"); }
    };
    struct DiscardFactory : kiv::LogBackendFactory {
        std::unique_ptr<kiv::LoggerBackend> createBackend(kiv::LogInfo::Type) override
        {
            return std::make_unique<Discard>();
        }
    };
    static DiscardFactory factory;
    // The comma expression makes configure run only once, during the static's initialization.
    static bool done = (kiv::LoggerRepository::configure("server.services.trafficrules", "syslog", factory), true);
    (void)done;
    return kiv::LoggerRepository::getLogger("server.services.trafficrules");
}

struct Outcome {
    bool loaded = false;
    std::string error;
    // -1 stays when loading failed or when evaluate returned false.
    int dscp = -1;
};

Outcome run(const QByteArray& text, const kiv::MetadataParser& catalogue, const kiv_md_attribute_list_t& list)
{
    Outcome out;
    try {
        auto rules = kiv::traffic_rules::loadTrafficRules(text, catalogue, quietRulesLogger());
        out.loaded = true;
        kiv::traffic_rules::RuleResults results;
        // The dscp is only recorded when evaluation reports a result.
        if (rules->evaluate(kiv::traffic_rules::RuleContext{&list}, results))
            out.dscp = static_cast<int>(results.dscp);
    } catch (const std::exception& e) {
        out.error = e.what();
        // Every refusal must carry a non-empty text.
        kivfuzz::check(!out.error.empty(), "a refusal without a text");
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    static const kiv::MetadataParser catalogue(catalogueText);
    kivfuzz::check(catalogue.isValid(), "the catalogue is refused");
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));

    // Id 1 is a string with a null pointer. Id 2 is uint8 2, which the catalogue's map gives to
    // video. Id 3 is tagged double with a zeroed value, although the catalogue declares it uint32.
    kiv_md_attribute_t attrs[3] = {};
    attrs[0].id = 1;
    attrs[0].value.datatype = KIV_DATA_TYPE_STRING;
    attrs[0].value.u.strvalue = nullptr; // a client's null text
    attrs[1].id = 2;
    attrs[1].value.datatype = KIV_DATA_TYPE_UINT8;
    attrs[1].value.u.ucvalue = 2;
    attrs[2].id = 3;
    attrs[2].value.datatype = KIV_DATA_TYPE_DOUBLE;
    const kiv_md_attribute_list_t list{3, attrs};

    // The same text is run twice on the same inputs; load state, error text and dscp must all
    // match.
    const Outcome first = run(text, catalogue, list);
    const Outcome second = run(text, catalogue, list);
    kivfuzz::check(first.loaded == second.loaded && first.error == second.error && first.dscp == second.dscp,
                   "two loads of one text differ", text);
    return 0;
}
