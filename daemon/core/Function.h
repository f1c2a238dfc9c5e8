/*
 * Puts each operation served to clients behind one entry point that takes and gives XDR-encoded
 * bytes. Function keeps the ID, the implementing object and the record type names. Four base
 * classes, one per shape of operation (no records, input only, output only, both), decode the
 * input bytes, run invoke, turn a thrown KivException into its code and encode the output. The
 * concrete templates bind invoke to a member function of the implementing object, and the logging
 * templates wrap a concrete one to write debug lines before and after it. Control goes from call
 * to invoke or invokeTaking, then to the member, then back to call for encoding.
 */
#pragma once

#include "core/FunctionsImplementation.h"
#include "core/KivException.h"
#include "xdr/XdrRecord.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kiv {

// One operation registered under a 16-bit function ID: the implementing object, the type names
// of its input and output records (null where there is none) and the call from encoded bytes.
class Function {
public:
    // Only the type-name pointers are stored, so the texts must stay valid as long as the function
    // does; the implementing object is not deleted with it either.
    Function(FunctionsImplementation* impl, uint16_t id, const char* inType, const char* outType);
    virtual ~Function();
    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;

    // Decodes the input, runs the operation and encodes its output; a KivException thrown by the
    // operation becomes its code.
    virtual int call(ClientSessionInfo& session, const QByteArray& input, QByteArray& output) = 0;

    uint16_t getId() const { return _id; }
    const char* getInType() const { return _inType; }
    const char* getOutType() const { return _outType; }
    FunctionsImplementation* getImplementation() const { return _impl; }
    // "0x401(in kiv_a_t,out kiv_b_t)", "0x401(in kiv_a_t)", "0x401(out kiv_b_t)" or "0x401()".
    QString getSignature() const;

    void logDecodingError() const;
    void logEncodingError() const;

private:
    FunctionsImplementation* _impl;
    uint16_t _id;
    const char* _inType;
    const char* _outType;
};

// For operations without records: the input bytes are never read, and the output is always left
// empty.
class FunctionBaseNone : public Function {
public:
    FunctionBaseNone(FunctionsImplementation* impl, uint16_t id)
        : Function(impl, id, nullptr, nullptr)
    {
    }
    virtual int invoke(ClientSessionInfo& session) = 0;

    int call(ClientSessionInfo& session, const QByteArray&, QByteArray& output) override
    {
        int result;
        try {
            result = invoke(session);
        } catch (const KivException& e) {
            result = e.code();
        }
        // Cleared after invoke, so also when it failed or threw.
        output.clear();
        return result;
    }
};

// An input record its receiver may keep without copying it: `record` can always be read; where
// `takeable` is set (the same record), the caller hands the record over and the receiver may
// move its content out with takeXdrRecord, leaving it empty for the caller's free pass.
template <class In>
struct Handed {
    const In& record;
    // Null when the receiver may only read the record.
    In* takeable;
};

// For operations with an input record only; their output is always empty.
template <class In>
class FunctionBaseIn : public Function {
public:
    using InType = In;
    FunctionBaseIn(FunctionsImplementation* impl, uint16_t id, bool decodeFlag)
        : Function(impl, id, kivTypeName<In>(), nullptr)
        , _decodeFlag(decodeFlag)
    {
    }
    virtual int invoke(ClientSessionInfo& session, const In& input) = 0;
    // The caller needs the input no more: a function that keeps it may take its content.
    virtual int invokeTaking(ClientSessionInfo& session, In& input) { return invoke(session, input); }

    int call(ClientSessionInfo& session, const QByteArray& bytes, QByteArray& output) override
    {
        // Cleared first, so each return path leaves the output empty.
        output.clear();
        XdrRecord<In> input;
        // On failure the operation is not run; the caller only gets KIV_ERR_FAILED and the log
        // line.
        if (!decodeXdr(bytes, input.value, _decodeFlag)) {
            logDecodingError();
            return KIV_ERR_FAILED;
        }
        try {
            // The decoded record is local to this call and not used after it, so it is handed
            // over: invokeTaking lets a function keep its content, while the default just forwards
            // to invoke.
            return invokeTaking(session, input.value);
        } catch (const KivException& e) {
            return e.code();
        }
    }

protected:
    // Passed unchanged to decodeXdr on each call.
    bool _decodeFlag;
};

// For operations with an output record only; the input bytes are never read.
template <class Out>
class FunctionBaseOut : public Function {
public:
    using OutType = Out;
    FunctionBaseOut(FunctionsImplementation* impl, uint16_t id)
        : Function(impl, id, nullptr, kivTypeName<Out>())
    {
    }
    virtual int invoke(ClientSessionInfo& session, Out& output) = 0;

    int call(ClientSessionInfo& session, const QByteArray&, QByteArray& output) override
    {
        XdrRecord<Out> out;
        int result;
        try {
            result = invoke(session, out.value);
        } catch (const KivException& e) {
            result = e.code();
        }
        // A negative result skips encoding; any other is kept when encoding works, e.g. invoke
        // returning 2 makes call return 2 with the encoded record.
        return result < 0 ? result : encodeOutput(out.value, result, output);
    }

protected:
    // An empty encoding counts as a failure: it is logged and the result becomes KIV_ERR_FAILED.
    int encodeOutput(Out& out, int result, QByteArray& output)
    {
        output = encodeXdr(out);
        if (output.isEmpty()) {
            logEncodingError();
            return KIV_ERR_FAILED;
        }
        return result;
    }
};

// For operations with both records; the output is encoded only after a successful decode and a
// non-negative result.
template <class In, class Out>
class FunctionBaseInOut : public Function {
public:
    using InType = In;
    using OutType = Out;
    FunctionBaseInOut(FunctionsImplementation* impl, uint16_t id, bool decodeFlag)
        : Function(impl, id, kivTypeName<In>(), kivTypeName<Out>())
        , _decodeFlag(decodeFlag)
    {
    }
    virtual int invoke(ClientSessionInfo& session, const In& input, Out& output) = 0;

    int call(ClientSessionInfo& session, const QByteArray& bytes, QByteArray& output) override
    {
        XdrRecord<In> input;
        if (!decodeXdr(bytes, input.value, _decodeFlag)) {
            // Cleared only on this path; the later returns either leave it unwritten or replace it
            // with the encoding.
            output.clear();
            logDecodingError();
            return KIV_ERR_FAILED;
        }
        XdrRecord<Out> out;
        int result;
        try {
            // Unlike FunctionBaseIn, the input is only lent here: this shape has no invokeTaking.
            result = invoke(session, input.value, out.value);
        } catch (const KivException& e) {
            result = e.code();
        }
        if (result < 0)
            return result;
        // The same empty-encoding check as FunctionBaseOut::encodeOutput.
        output = encodeXdr(out.value);
        if (output.isEmpty()) {
            logEncodingError();
            return KIV_ERR_FAILED;
        }
        return result;
    }

protected:
    bool _decodeFlag;
};

// The concrete functions: invoke calls a member function of the implementing object.
template <class Impl>
class FunctionNone : public FunctionBaseNone {
public:
    using Member = int (Impl::*)(ClientSessionInfo&);
    // The object reaches the base as its FunctionsImplementation and is also kept with its own
    // type, so the member pointer can be called without a cast.
    FunctionNone(Impl* impl, uint16_t id, Member member)
        : FunctionBaseNone(impl, id)
        , _object(impl)
        , _member(member)
    {
    }
    int invoke(ClientSessionInfo& session) override { return (_object->*_member)(session); }

private:
    Impl* _object;
    Member _member;
};

template <class Impl, class In>
class FunctionIn : public FunctionBaseIn<In> {
public:
    using Member = int (Impl::*)(ClientSessionInfo&, const In&);
    FunctionIn(Impl* impl, uint16_t id, Member member, bool decodeFlag)
        : FunctionBaseIn<In>(impl, id, decodeFlag)
        , _object(impl)
        , _member(member)
    {
    }
    // invokeTaking is not overridden, so the member only ever reads the decoded input.
    int invoke(ClientSessionInfo& session, const In& input) override { return (_object->*_member)(session, input); }

private:
    Impl* _object;
    Member _member;
};

// A member that may keep its input without a copy when the caller hands it over.
template <class Impl, class In>
class FunctionHandedIn : public FunctionBaseIn<In> {
public:
    using Member = int (Impl::*)(ClientSessionInfo&, Handed<In>);
    FunctionHandedIn(Impl* impl, uint16_t id, Member member, bool decodeFlag)
        : FunctionBaseIn<In>(impl, id, decodeFlag)
        , _object(impl)
        , _member(member)
    {
    }
    // Reached when the caller keeps the record: takeable stays null, so the member may only read
    // it.
    int invoke(ClientSessionInfo& session, const In& input) override
    {
        return (_object->*_member)(session, Handed<In>{input, nullptr});
    }
    int invokeTaking(ClientSessionInfo& session, In& input) override
    {
        // Called from FunctionBaseIn::call: the same record is passed both as the view and as the
        // takeable pointer.
        return (_object->*_member)(session, Handed<In>{input, &input});
    }

private:
    Impl* _object;
    Member _member;
};

template <class Impl, class Out>
class FunctionOut : public FunctionBaseOut<Out> {
public:
    using Member = int (Impl::*)(ClientSessionInfo&, Out&);
    FunctionOut(Impl* impl, uint16_t id, Member member)
        : FunctionBaseOut<Out>(impl, id)
        , _object(impl)
        , _member(member)
    {
    }
    int invoke(ClientSessionInfo& session, Out& output) override { return (_object->*_member)(session, output); }

private:
    Impl* _object;
    Member _member;
};

template <class Impl, class In, class Out>
class FunctionInOut : public FunctionBaseInOut<In, Out> {
public:
    using Member = int (Impl::*)(ClientSessionInfo&, const In&, Out&);
    FunctionInOut(Impl* impl, uint16_t id, Member member, bool decodeFlag)
        : FunctionBaseInOut<In, Out>(impl, id, decodeFlag)
        , _object(impl)
        , _member(member)
    {
    }
    int invoke(ClientSessionInfo& session, const In& input, Out& output) override
    {
        return (_object->*_member)(session, input, output);
    }

private:
    Impl* _object;
    Member _member;
};

// The call lines of client-visible functions, at debug severity and only when that is enabled.
namespace functionlog {
void logInput(Logger& logger, uint16_t id, const QString& input);
void logResult(Logger& logger, uint16_t id, int result);
void logOutput(Logger& logger, uint16_t id, int result, const QString& output);
} // namespace functionlog

// The logger and call lines shared by the logging wrappers over one of the concrete functions.
template <class F>
class LoggingFunction : public F {
public:
    // The logger is kept by reference and must outlive the function; all other arguments go to the
    // wrapped concrete function's constructor.
    template <class... Args>
    LoggingFunction(Logger& logger, Args&&... args)
        : F(std::forward<Args>(args)...)
        , _logger(logger)
    {
    }

protected:
    template <class In>
    void logInput(const In& input)
    {
        // Checked first so the record is not turned into text while debug lines are off.
        if (_logger.isEnabled(Logger::debug))
            functionlog::logInput(_logger, this->getId(), xdrToString(input));
    }
    void logResult(int result)
    {
        if (_logger.isEnabled(Logger::debug))
            functionlog::logResult(_logger, this->getId(), result);
    }
    // A failure has no output worth showing.
    template <class Out>
    void logAnswer(int result, const Out& output)
    {
        // Either one result line or one output line is written, never both.
        if (result < 0)
            logResult(result);
        else if (_logger.isEnabled(Logger::debug))
            functionlog::logOutput(_logger, this->getId(), result, xdrToString(output));
    }

private:
    Logger& _logger;
};

// For FunctionIn: FunctionBaseIn::call reaches this through the default invokeTaking, which calls
// the virtual invoke.
template <class F>
class LoggableFunctionIn : public LoggingFunction<F> {
public:
    using LoggingFunction<F>::LoggingFunction;
    int invoke(ClientSessionInfo& session, const typename F::InType& input) override
    {
        this->logInput(input);
        // Qualified with F so the wrapped member runs rather than this override again.
        const int result = F::invoke(session, input);
        // Not reached when the member throws a KivException: it passes on to the base call, which
        // returns its code without a result line.
        this->logResult(result);
        return result;
    }
};

template <class F>
class LoggableFunctionOut : public LoggingFunction<F> {
public:
    using LoggingFunction<F>::LoggingFunction;
    // There is no input to log; the answer is logged after the member ran.
    int invoke(ClientSessionInfo& session, typename F::OutType& output) override
    {
        const int result = F::invoke(session, output);
        this->logAnswer(result, output);
        return result;
    }
};

template <class F>
class LoggableFunctionInOut : public LoggingFunction<F> {
public:
    using LoggingFunction<F>::LoggingFunction;
    int invoke(ClientSessionInfo& session, const typename F::InType& input, typename F::OutType& output) override
    {
        this->logInput(input);
        // Input is logged before the member runs, so it appears even when the member throws.
        const int result = F::invoke(session, input, output);
        this->logAnswer(result, output);
        return result;
    }
};

} // namespace kiv
