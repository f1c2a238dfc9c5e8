/*
 * Parses a command line against options registered with a handler each, calling each matched
 * handler on a caller-supplied result record. Each option argument is matched exactly by name or
 * long name against the registered options in order, and the first match wins. If the handler
 * takes a value, the next argument is consumed as that value. Flag checks (exclusive,
 * must-be-first, repeated) run before the handler, and any violation throws. The derived daemon
 * parser only adds the shared -f, -q and -h options through the same add calls.
 */
#pragma once

#include <QString>
#include <QTextStream>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kiv {

// A command-line parser over an option description type (Policy::OptionType) filling a result
// record. Options are matched exactly, by name or long name; parse errors are thrown as
// std::runtime_error with the message in the local 8-bit encoding.
template <class Policy, class Result>
class BasicOptionParser {
public:
    using OptionType = typename Policy::OptionType;

    // Handlers are held by shared_ptr, so one handler object may serve several registered options.
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual bool takesValue() const = 0;
        // value is empty for an option that takes none.
        virtual void handle(Result& result, const QString& value) = 0;
    };

    BasicOptionParser(const QString& programName, const QString& description)
        : _programName(programName)
        , _description(description)
    {
    }
    virtual ~BasicOptionParser() = default;

    void setNoPositionalArguments(bool noPositional) { _noPositional = noPositional; }
    void setSkipFirstArgument(bool skip) { _skipFirst = skip; }

    void addOption(const OptionType& option, std::shared_ptr<Handler> handler)
    {
        // The count starts at zero here, and parse resets it on every run, so the same parser can
        // parse more than once.
        _options.push_back(Registered{option, std::move(handler), 0});
    }
    // An option without a value: f(result).
    template <class F>
    void addFlag(const OptionType& option, F f)
    {
        // The lambda copies f and drops the value argument, which is always empty for a flag.
        addOption(option, std::make_shared<FunctionHandler>(false, [f](Result& r, const QString&) { f(r); }));
    }
    // An option with a value: f(result, value).
    template <class F>
    void addValue(const OptionType& option, F f)
    {
        addOption(option, std::make_shared<FunctionHandler>(true, std::function<void(Result&, const QString&)>(f)));
    }

    // Returns the index of the first argument not consumed.
    int parse(int argc, const char* const* argv, Result& result)
    {
        // Counts from an earlier parse are cleared so that duplicate detection only sees this run.
        for (Registered& r : _options)
            r.count = 0;
        // When skipping is on (the default), argv[0], usually the program name, is never looked
        // at.
        int index = _skipFirst ? 1 : 0;
        int optionCount = 0;
        bool exclusiveSeen = false;
        while (index < argc) {
            const QString arg = QString::fromLocal8Bit(argv[index]);
            // Parsing stops at the first argument that neither starts with a minus nor is the
            // hidden switch word; that index is what parse returns. The switch word still fails as
            // unknown unless an option with that name is registered.
            if (!arg.startsWith(QLatin1Char('-')) && arg != tempOutputWord())
                break;
            ++optionCount;
            // An exclusive option must be the only one: for "-h -q" the second pass finds
            // exclusiveSeen set and fails here.
            if (exclusiveSeen)
                fail(QStringLiteral("Too many options"));
            Registered* found = nullptr;
            for (Registered& r : _options) {
                if (r.option.getName() == arg || (r.option.hasLongName() && r.option.getLongName() == arg)) {
                    found = &r;
                    break;
                }
            }
            if (!found)
                fail(QStringLiteral("unknown option %1").arg(arg));
            const QString& name = found->option.getName();
            if (found->option.getFlags() & OptionType::exclusive) {
                exclusiveSeen = true;
                // This is the other order, "-q -h": optionCount is 2 when -h is reached, so it
                // fails.
                if (optionCount > 1)
                    fail(QStringLiteral("when %1 is present, no other options should be used").arg(name));
            }
            if ((found->option.getFlags() & OptionType::mustBeFirst) && optionCount > 1)
                fail(QStringLiteral("when %1 is present, it should be the first option").arg(name));
            // The count is raised before the check, so the second occurrence of the same option,
            // by either name, fails.
            if (++found->count > 1)
                fail(QStringLiteral("got %1 option multiple times").arg(name));
            ++index;
            if (found->handler->takesValue()) {
                QString value;
                if (index < argc) {
                    const QString candidate = QString::fromLocal8Bit(argv[index]);
                    // An argument starting with a minus, or the switch word, is never taken as a
                    // value, so "-f -q" fails below with "-f expects an argument" and leaves -q
                    // unparsed. A negative number can't be passed as a value.
                    if (candidate != tempOutputWord() && !candidate.startsWith(QLatin1Char('-'))) {
                        value = candidate;
                        ++index;
                    }
                }
                // An explicitly empty argument also counts as missing.
                if (value.isEmpty())
                    fail(QStringLiteral("%1 expects an argument").arg(name));
                found->handler->handle(result, value);
            } else {
                found->handler->handle(result, QString());
            }
        }
        // With positional arguments forbidden, anything left after the options fails, for example
        // "prog -q file".
        if (_noPositional && index < argc)
            fail(QStringLiteral("%1 does not have any arguments").arg(_programName));
        return index;
    }

    // Prints the description, then a one-line synopsis such as "prog [-f CONF_FILE] [-q] [-h]",
    // then one line per option with the long name and a tab before the description. Non-public
    // options are left out of both.
    void printUsage(QTextStream& out) const
    {
        if (!_description.isEmpty())
            out << _description << "\n\n";
        if (!_programName.isEmpty())
            out << _programName << ' ';
        bool anyPublic = false;
        for (const Registered& r : _options) {
            if (!r.option.isPublic())
                continue;
            anyPublic = true;
            out << '[' << r.option.getName();
            if (r.option.hasArgName())
                out << ' ' << r.option.getArgName();
            out << "] ";
        }
        // The options table is printed only when at least one option is public.
        if (anyPublic) {
            out << "\n\nOptions:\n";
            for (const Registered& r : _options) {
                if (!r.option.isPublic())
                    continue;
                out << r.option.getName();
                if (r.option.hasArgName())
                    out << ' ' << r.option.getArgName();
                if (r.option.hasLongName()) {
                    out << ", " << r.option.getLongName();
                    if (r.option.hasArgName())
                        out << ' ' << r.option.getArgName();
                }
                if (r.option.hasDescription())
                    out << '\t' << r.option.getDesciption();
                out << '\n';
            }
        }
        out.flush();
    }

    const QString& programName() const { return _programName; }

protected:
    // The hidden switch that may stand among the options without a leading minus.
    static QString tempOutputWord() { return QStringLiteral("_useTempOutput"); }

private:
    class FunctionHandler : public Handler {
    public:
        FunctionHandler(bool takesValue, std::function<void(Result&, const QString&)> f)
            : _takesValue(takesValue)
            , _f(std::move(f))
        {
        }
        bool takesValue() const override { return _takesValue; }
        void handle(Result& result, const QString& value) override { _f(result, value); }

    private:
        bool _takesValue;
        std::function<void(Result&, const QString&)> _f;
    };

    struct Registered {
        OptionType option;
        std::shared_ptr<Handler> handler;
        // Occurrences of this option in the current parse, used to reject repeats.
        uint32_t count;
    };

    // Every parse error goes through here. The message is converted to the local 8-bit encoding,
    // so callers can read it with what().
    [[noreturn]] static void fail(const QString& message) { throw std::runtime_error(message.toLocal8Bit().toStdString()); }

    QString _programName;
    QString _description;
    bool _noPositional = false;
    // Skipping argv[0] is on by default.
    bool _skipFirst = true;
    std::vector<Registered> _options;
};

// Adds the options every daemon shares: configuration file, quiet and help.
template <class Policy, class Result>
class BasicDaemonOptionParser : public BasicOptionParser<Policy, Result> {
public:
    using Base = BasicOptionParser<Policy, Result>;
    using OptionType = typename Base::OptionType;

    BasicDaemonOptionParser(const QString& programName, const QString& description)
        : Base(programName, description)
    {
    }

protected:
    // Registers -f (with a value), -q/-quiet and -h/-help; -h is exclusive, so "-h" must appear
    // alone. Each handler only calls a setter on the result.
    void registerCommonOptions()
    {
        this->addValue(OptionType(QStringLiteral("-f"), QStringLiteral("specify configuration file"))
                           .setArgName(QStringLiteral("CONF_FILE")),
                       [](Result& r, const QString& value) { r.setConfigFile(value); });
        this->addFlag(OptionType(QStringLiteral("-q"), QStringLiteral("don't output debug messages by default"))
                          .setLongName(QStringLiteral("-quiet")),
                      [](Result& r) { r.setRunQuietly(); });
        this->addFlag(OptionType(QStringLiteral("-h"), QStringLiteral("show this help"))
                          .setLongName(QStringLiteral("-help"))
                          .setFlags(OptionType::exclusive),
                      [](Result& r) { r.setHelpNeeded(); });
    }
};

} // namespace kiv
