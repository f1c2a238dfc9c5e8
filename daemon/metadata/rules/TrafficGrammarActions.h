/* The plain functions the generated traffic-rules parser calls: each one forwards to the rules
 * builder, catches whatever it throws and records the first error in the load, so that no C++
 * exception passes through the ANTLR runtime's C frames. */
#ifndef KIV_TRAFFIC_GRAMMAR_ACTIONS_H
#define KIV_TRAFFIC_GRAMMAR_ACTIONS_H

#include <antlr3.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KIV_TG_NEW_RULE,
    KIV_TG_ATTRIBUTE_BY_NAME,
    KIV_TG_ATTRIBUTE_BY_ALIAS,
    KIV_TG_NEW_CONDITION,
    KIV_TG_VALUE_AS_UNSIGNED,
    KIV_TG_VALUE_AS_HEX,
    KIV_TG_VALUE_AS_STRING,
    KIV_TG_VALUE_BY_NAME,
    KIV_TG_VALUE_BY_ALIAS,
    KIV_TG_END_CONDITION,
    KIV_TG_DSCP_BY_NAME,
    KIV_TG_DSCP_BY_NUMBER,
    KIV_TG_END_RULE,
    KIV_TG_NEW_ALIAS
};

/* Runs while the parser context is being built: installs the syntax-error display. */
void kivTrafficGrammarParserInit(pANTLR3_PARSER parser, void* context);
void kivTrafficGrammarVersion(void* builder, const char* part, pANTLR3_UINT8 found, const char* expected);
void kivTrafficGrammarAction(void* builder, int operation, pANTLR3_UINT8 text);
void kivTrafficGrammarAction2(void* builder, int operation, pANTLR3_UINT8 first, pANTLR3_UINT8 second);

#ifdef __cplusplus
}
#endif

#endif
