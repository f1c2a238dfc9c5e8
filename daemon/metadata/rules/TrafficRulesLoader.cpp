// The one source that includes the generated recognizers.
#include "metadata/rules/TrafficRulesLoader.h"

#include "metadata/rules/RulesBuilder.h"

#include "log/Logger.h"

#include "TrafficGrammarLexer.h"
#include "TrafficGrammarParser.h"

#include <exception>
#include <stdexcept>

namespace kiv {
namespace traffic_rules {

namespace {

// What the parser's actions reach through the context's builder pointer.
struct LoadState {
    // Null until buildTrafficRules sets it after the recognizers exist; run does nothing while it
    // is null.
    RulesBuilder* builder = nullptr;
    Logger* logger = nullptr;
    // Kept so that stop can move the stream to its end.
    pANTLR3_COMMON_TOKEN_STREAM tokens = nullptr;
    // Only the first failure of the load; rethrown once the parse has returned.
    std::exception_ptr error;
};

QByteArray bytes(pANTLR3_UINT8 text)
{
    // The text is copied up to its terminating zero; a null pointer from the runtime gives an
    // empty array.
    return text ? QByteArray(reinterpret_cast<const char*>(text)) : QByteArray();
}

// The first error ends the parse: the rest of the token stream is skipped, so the recognizer
// sees the end of the input and returns; later errors are not recorded.
void stop(LoadState& state, std::exception_ptr error)
{
    if (state.error)
        return;
    state.error = std::move(error);
    if (state.tokens) {
        pANTLR3_INT_STREAM stream = state.tokens->tstream->istream;
        // Seeking to the stream's size puts the read position past the last token, so the next
        // rule the parser asks for sees the end.
        stream->seek(stream, stream->size(stream));
    }
}

template <class F>
void run(void* context, F&& f)
{
    auto* state = static_cast<LoadState*>(context);
    // Once an error is recorded every later action is ignored, even though the parser keeps
    // calling until it reaches the end.
    if (!state || state->error || !state->builder)
        return;
    try {
        f(*state->builder);
    } catch (...) {
        // Any exception, not only runtime_error, is stored and later rethrown unchanged, so its
        // type survives the C frames.
        stop(*state, std::current_exception());
    }
}

LoadState* stateOf(pANTLR3_BASE_RECOGNIZER recognizer)
{
    // The chain runs recognizer to parser, parser->super to the generated context set by
    // kivTrafficGrammarParserInit, and its builder field to the LoadState; a null link at any step
    // gives null.
    auto* parser = static_cast<pANTLR3_PARSER>(recognizer->super);
    auto* context = parser ? static_cast<pTrafficGrammarParser>(parser->super) : nullptr;
    return context ? static_cast<LoadState*>(context->builder) : nullptr;
}

// "(line) message ": the recognizer's first syntax error.
void reportSyntaxError(pANTLR3_BASE_RECOGNIZER recognizer, pANTLR3_UINT8*)
{
    LoadState* state = stateOf(recognizer);
    if (!state)
        return;
    pANTLR3_EXCEPTION ex = recognizer->state->exception;
    const QString line = ex ? QString::number(ex->line) : QStringLiteral("0");
    const QString message = ex && ex->message ? QString::fromLatin1(static_cast<const char*>(ex->message)) : QString();
    try {
        // raiseError always throws; catching it here records a syntax error under the same
        // first-error rule as the builder's errors.
        raiseError(QStringLiteral("(%1) %2 ").arg(line, message));
    } catch (...) {
        stop(*state, std::current_exception());
    }
}

// The runtime would print lexical errors on standard error; a service logs them.
void reportLexicalError(pANTLR3_BASE_RECOGNIZER recognizer, pANTLR3_UINT8*)
{
    auto* lexer = static_cast<pANTLR3_LEXER>(recognizer->super);
    auto* context = lexer ? static_cast<pTrafficGrammarLexer>(lexer->ctx) : nullptr;
    // The lexer reaches the state through its own bridge field, not through the parser, and
    // buildTrafficRules clears it after the parse.
    auto* state = context ? static_cast<LoadState*>(context->bridge) : nullptr;
    pANTLR3_EXCEPTION ex = recognizer->state->exception;
    if (!state || !state->logger || !ex)
        return;
    // The low byte is shown as two hex digits, e.g. character 233 as "0xe9"; a negative position
    // is shown as 0.
    const QString character = ex->c == ANTLR3_CHARSTREAM_EOF
                                  ? QStringLiteral("end of input")
                                  : QStringLiteral("0x%1").arg(static_cast<uint>(ex->c) & 0xFF, 2, 16, QLatin1Char('0'));
    // Only logged: no error is stored, so the file still loads after the character is skipped.
    KIV_LOG(*state->logger, LoggerBase::error,
            QStringLiteral("Traffic rules file line %1, position %2: lexical error at character %3, skipped")
                .arg(ex->line)
                .arg(ex->charPositionInLine < 0 ? 0 : ex->charPositionInLine)
                .arg(character));
}

// Frees the runtime objects in the reverse order of their creation, on every path.
struct Recognizers {
    pANTLR3_INPUT_STREAM input = nullptr;
    pTrafficGrammarLexer lexer = nullptr;
    pANTLR3_COMMON_TOKEN_STREAM tokens = nullptr;
    pTrafficGrammarParser parser = nullptr;

    // Each object is built over the one before, parser over tokens over lexer over input, so they
    // are freed from the last made to the first; pointers left null by a failed factory are
    // skipped.
    ~Recognizers()
    {
        if (parser)
            parser->free(parser);
        if (tokens)
            tokens->free(tokens);
        if (lexer)
            lexer->free(lexer);
        if (input)
            input->close(input);
    }
};

// raiseError always throws, so callers need no return path after a failed factory.
[[noreturn]] void factoryFailed(const char* type)
{
    raiseError(QStringLiteral("unexpected NULL pointer returns by %1 factory").arg(QLatin1String(type)));
}

// The state lives in this frame; a factory failure throws before any parse, and Recognizers frees
// whatever was already made.
std::unique_ptr<TrafficRules> buildTrafficRules(Recognizers& r, const MetadataDb& catalogue, Logger& logger)
{
    LoadState state;
    state.logger = &logger;
    r.lexer = TrafficGrammarLexerNew(r.input);
    if (!r.lexer)
        factoryFailed("TrafficGrammarLexer_Ctx_struct");
    // The bridge and the lexical error display are installed before the token stream exists, since
    // tokens are pulled from the lexer only from then on.
    r.lexer->bridge = &state;
    r.lexer->pLexer->rec->displayRecognitionError = reportLexicalError;
    r.tokens = antlr3CommonTokenStreamSourceNew(ANTLR3_SIZE_HINT, TOKENSOURCE(r.lexer));
    if (!r.tokens)
        factoryFailed("ANTLR3_COMMON_TOKEN_STREAM_struct");
    r.parser = TrafficGrammarParserNew(r.tokens);
    if (!r.parser)
        factoryFailed("TrafficGrammarParser_Ctx_struct");

    RulesBuilder builder(catalogue, logger);
    state.builder = &builder;
    state.tokens = r.tokens;
    r.parser->builder = &state;
    // The start rule returns normally even after an error, because stop has skipped the rest of
    // the input.
    r.parser->traffic_rules_file(r.parser);
    // Nothing may reach the state once this frame is gone.
    r.parser->builder = nullptr;
    r.lexer->bridge = nullptr;
    // On error the builder and its half-built rules are destroyed as this frame ends.
    if (state.error)
        std::rethrow_exception(state.error);
    return makeTrafficRules(builder.takeRules());
}

} // namespace

std::unique_ptr<TrafficRules> loadTrafficRules(const QByteArray& text, const MetadataDb& catalogue, Logger& logger)
{
    // The whole file is logged at debug level, lines kept, before the parse.
    KIV_LOG(logger, LoggerBase::debug, QStringLiteral("Loading traffic rules from:") + LogText::lineBreak()
                                           + LogText::keepLines(QString::fromLatin1(text)));
    Recognizers r;
    // The runtime reads the buffer in place: `text` outlives every recognizer.
    static char name[] = "TrafficRules";
    // The length is passed explicitly, so the stream covers text.size() bytes; the name array is
    // static, so it outlives the call whatever the stream keeps of it.
    r.input = antlr3StringStreamNew(reinterpret_cast<pANTLR3_UINT8>(const_cast<char*>(text.constData())),
                                    ANTLR3_ENC_8BIT, static_cast<ANTLR3_UINT32>(text.size()),
                                    reinterpret_cast<pANTLR3_UINT8>(name));
    if (!r.input)
        factoryFailed("ANTLR3_INPUT_STREAM_struct");
    return buildTrafficRules(r, catalogue, logger);
}

} // namespace traffic_rules
} // namespace kiv

// The parser's actions.
using kiv::traffic_rules::RulesBuilder;
using kiv::traffic_rules::LoadState;

extern "C" void kivTrafficGrammarParserInit(pANTLR3_PARSER parser, void* context)
{
    if (!parser)
        return;
    // stateOf finds the generated context through parser->super.
    parser->super = context;
    parser->rec->displayRecognitionError = kiv::traffic_rules::reportSyntaxError;
    // Actions fired before buildTrafficRules sets the builder find no state and do nothing.
    static_cast<pTrafficGrammarParser>(context)->builder = nullptr;
}

extern "C" void kivTrafficGrammarVersion(void* builder, const char* part, pANTLR3_UINT8 found, const char* expected)
{
    // A version mismatch is recorded like any builder error; the builder is unused but must
    // already be set for the check to run.
    kiv::traffic_rules::run(builder, [&](RulesBuilder&) {
        kiv::traffic_rules::checkGrammarVersion(part, kiv::traffic_rules::bytes(found), QByteArray(expected));
    });
}

extern "C" void kivTrafficGrammarAction(void* builder, int operation, pANTLR3_UINT8 text)
{
    kiv::traffic_rules::run(builder, [&](RulesBuilder& b) {
        const QByteArray t = kiv::traffic_rules::bytes(text);
        // Operation codes outside this set, including KIV_TG_NEW_ALIAS, are ignored here.
        switch (operation) {
        case KIV_TG_NEW_RULE: b.newRule(); break;
        case KIV_TG_ATTRIBUTE_BY_NAME: b.attributeByName(t); break;
        case KIV_TG_ATTRIBUTE_BY_ALIAS: b.attributeByAlias(t); break;
        case KIV_TG_NEW_CONDITION: b.newCondition(); break;
        case KIV_TG_VALUE_AS_UNSIGNED: b.valueAsUnsigned(t); break;
        case KIV_TG_VALUE_AS_HEX: b.valueAsHex(t); break;
        case KIV_TG_VALUE_AS_STRING: b.valueAsString(t); break;
        case KIV_TG_VALUE_BY_NAME: b.valueByName(t); break;
        case KIV_TG_VALUE_BY_ALIAS: b.valueByAlias(t); break;
        case KIV_TG_END_CONDITION: b.endCondition(); break;
        case KIV_TG_DSCP_BY_NAME: b.dscpByName(t); break;
        case KIV_TG_DSCP_BY_NUMBER: b.dscpByNumber(t); break;
        case KIV_TG_END_RULE: b.endRule(); break;
        default: break;
        }
    });
}

extern "C" void kivTrafficGrammarAction2(void* builder, int operation, pANTLR3_UINT8 first, pANTLR3_UINT8 second)
{
    kiv::traffic_rules::run(builder, [&](RulesBuilder& rb) {
        // Aliases take two texts, so only this entry builds them; any other code is ignored.
        if (operation == KIV_TG_NEW_ALIAS)
            rb.newAlias(kiv::traffic_rules::bytes(first), kiv::traffic_rules::bytes(second));
    });
}
