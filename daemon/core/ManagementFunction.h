#pragma once

#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/YangBase.h"
#include "kiv.h"

#include <QDataStream>
#include <QString>

namespace kiv {

// One management operation on the resources whose common names match its own under its match
// type: exact, same shape (equal element names and parameter counts) or prefix.
class ManagementFunction {
public:
    // A text that does not parse ends the program: common names here are written into it.
    ManagementFunction(const QString& commonName, CommonName::MatchType matchType)
        : _commonName(CommonName::create(commonName))
        , _matchType(matchType)
    {
    }
    virtual ~ManagementFunction() = default;
    ManagementFunction(const ManagementFunction&) = delete;
    ManagementFunction& operator=(const ManagementFunction&) = delete;

    bool matches(const CommonName& name) const { return name.matches(_commonName, _matchType); }
    const CommonName& getCommonName() const { return _commonName; }
    CommonName::MatchType getMatchType() const { return _matchType; }

private:
    CommonName _commonName;
    CommonName::MatchType _matchType;
};

// Answers a get: writes the resource to the answer stream in the binary YANG stream form.
class ManagementGetFunction : public ManagementFunction {
public:
    using ManagementFunction::ManagementFunction;
    virtual kiv_err_t get(ClientSessionInfo& station, const CommonName& name, QDataStream& answer) = 0;
};

// Runs an RPC: reads its input from the request stream, writes its output (if any) to the answer.
class ManagementExecuteFunction : public ManagementFunction {
public:
    using ManagementFunction::ManagementFunction;
    virtual kiv_err_t execute(ClientSessionInfo& station, const CommonName& name, QDataStream& request,
                              QDataStream& answer) = 0;
};

// Logs, at error severity, that the common name carries a parameter the helper cannot use.
void logInvalidCommonNameParameter(const QString& parameterName, const CommonName& name);

// Reads one object from the rest of the request; KIV_ERR_INVALID_PARAMETER, with its error line
// naming the common name, when it does not decode or bytes are left after it.
kiv_err_t readManagementInput(QDataStream& request, const CommonName& name, YangBase& input);
// Writes the object to the answer: 0, or KIV_ERR_FAILED (nothing written) for an object whose
// stream form would not read back, such as a choice without a case.
kiv_err_t writeManagementOutput(QDataStream& answer, const CommonName& name, const YangBase& output);

// A get served by a helper's member that fills a default-constructed T; a negative result is
// returned with nothing written.
template <class Helper, class T>
class ManagementOutFunctionT : public ManagementGetFunction {
public:
    using Member = kiv_err_t (Helper::*)(ClientSessionInfo&, const CommonName&, T&);

    ManagementOutFunctionT(const QString& commonName, CommonName::MatchType matchType, Helper* helper, Member member)
        : ManagementGetFunction(commonName, matchType)
        , _helper(helper)
        , _member(member)
    {
    }

    kiv_err_t get(ClientSessionInfo& station, const CommonName& name, QDataStream& answer) override
    {
        T output;
        const kiv_err_t result = (_helper->*_member)(station, name, output);
        if (result < 0)
            return result;
        return writeManagementOutput(answer, name, output);
    }

private:
    Helper* _helper; // not owned
    Member _member;
};

// An RPC without output: the member is called only with a completely read input.
template <class Helper, class In>
class ManagementExecuteInFunctionT : public ManagementExecuteFunction {
public:
    using Member = kiv_err_t (Helper::*)(ClientSessionInfo&, const CommonName&, const In&);

    ManagementExecuteInFunctionT(const QString& commonName, CommonName::MatchType matchType, Helper* helper,
                                 Member member)
        : ManagementExecuteFunction(commonName, matchType)
        , _helper(helper)
        , _member(member)
    {
    }

    kiv_err_t execute(ClientSessionInfo& station, const CommonName& name, QDataStream& request, QDataStream&) override
    {
        In input;
        const kiv_err_t read = readManagementInput(request, name, input);
        if (read != KIV_OK)
            return read;
        return (_helper->*_member)(station, name, input);
    }

private:
    Helper* _helper; // not owned
    Member _member;
};

// An RPC with output: the member fills a default-constructed Out, which is written when its
// result is not negative; the member's result is returned.
template <class Helper, class In, class Out>
class ManagementExecuteInOutFunctionT : public ManagementExecuteFunction {
public:
    using Member = kiv_err_t (Helper::*)(ClientSessionInfo&, const CommonName&, const In&, Out&);

    ManagementExecuteInOutFunctionT(const QString& commonName, CommonName::MatchType matchType, Helper* helper,
                                    Member member)
        : ManagementExecuteFunction(commonName, matchType)
        , _helper(helper)
        , _member(member)
    {
    }

    kiv_err_t execute(ClientSessionInfo& station, const CommonName& name, QDataStream& request,
                      QDataStream& answer) override
    {
        In input;
        const kiv_err_t read = readManagementInput(request, name, input);
        if (read != KIV_OK)
            return read;
        Out output;
        const kiv_err_t result = (_helper->*_member)(station, name, input, output);
        if (result < 0)
            return result;
        const kiv_err_t written = writeManagementOutput(answer, name, output);
        return written < 0 ? written : result;
    }

private:
    Helper* _helper; // not owned
    Member _member;
};

} // namespace kiv
