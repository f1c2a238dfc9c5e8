// The traffic-rules file: a version line, optional aliases, then rules of the form
// "match-all <conditions> do <actions>". Actions call the rules builder through the plain
// functions of TrafficGrammarActions.h, which never let a C++ exception into the runtime's frames.
grammar TrafficGrammar;

options {
    language = C;
}

@parser::includes {
#include "TrafficGrammarActions.h"
}

@parser::context {
    void* builder;
}

@lexer::context {
    void* bridge;
}

@parser::apifuncs {
    kivTrafficGrammarParserInit(PARSER, ctx);
}

traffic_rules_file
    : version_decl alias_section? rule_definition* EOF
    ;

version_decl
    : 'version' major_version '.' minor_version
    ;

major_version
    : NUMBER { kivTrafficGrammarVersion(CTX->builder, "major", $NUMBER.text->chars, "1"); }
    ;

minor_version
    : NUMBER { kivTrafficGrammarVersion(CTX->builder, "minor", $NUMBER.text->chars, "0"); }
    ;

alias_section
    : 'aliases' alias_definition+
    ;

alias_definition
    : IDENTIFIER NUMBER { kivTrafficGrammarAction2(CTX->builder, KIV_TG_NEW_ALIAS, $IDENTIFIER.text->chars, $NUMBER.text->chars); }
    ;

rule_definition
    : match_all condition_clause+ 'do' action_clause+ { kivTrafficGrammarAction(CTX->builder, KIV_TG_END_RULE, NULL); }
    ;

match_all
    : 'match-all' { kivTrafficGrammarAction(CTX->builder, KIV_TG_NEW_RULE, NULL); }
    ;

condition_clause
    : attribute_ref equality_operator value_ref { kivTrafficGrammarAction(CTX->builder, KIV_TG_END_CONDITION, NULL); }
    ;

attribute_ref
    : METADATA_FQN { kivTrafficGrammarAction(CTX->builder, KIV_TG_ATTRIBUTE_BY_NAME, $METADATA_FQN.text->chars + 9); }
    | 'metadata.{' IDENTIFIER '}' { kivTrafficGrammarAction(CTX->builder, KIV_TG_ATTRIBUTE_BY_ALIAS, $IDENTIFIER.text->chars); }
    ;

equality_operator
    : '==' { kivTrafficGrammarAction(CTX->builder, KIV_TG_NEW_CONDITION, NULL); }
    ;

value_ref
    : IDENTIFIER { kivTrafficGrammarAction(CTX->builder, KIV_TG_VALUE_BY_NAME, $IDENTIFIER.text->chars); }
    | HEXNUMBER { kivTrafficGrammarAction(CTX->builder, KIV_TG_VALUE_AS_HEX, $HEXNUMBER.text->chars); }
    | NUMBER { kivTrafficGrammarAction(CTX->builder, KIV_TG_VALUE_AS_UNSIGNED, $NUMBER.text->chars); }
    | STRING { kivTrafficGrammarAction(CTX->builder, KIV_TG_VALUE_AS_STRING, $STRING.text->chars); }
    | '{' IDENTIFIER '}' { kivTrafficGrammarAction(CTX->builder, KIV_TG_VALUE_BY_ALIAS, $IDENTIFIER.text->chars); }
    ;

action_clause
    : 'set' dscp_action
    ;

dscp_action
    : 'dscp' dscp_value
    ;

dscp_value
    : IDENTIFIER { kivTrafficGrammarAction(CTX->builder, KIV_TG_DSCP_BY_NAME, $IDENTIFIER.text->chars); }
    | NUMBER { kivTrafficGrammarAction(CTX->builder, KIV_TG_DSCP_BY_NUMBER, $NUMBER.text->chars); }
    ;

COMMENT
    : '#' ~('\r' | '\n')* { $channel = HIDDEN; }
    ;

fragment DIGIT
    : '0'..'9'
    ;

fragment HEXDIGIT
    : '0'..'9' | 'A'..'F' | 'a'..'f'
    ;

HEXNUMBER
    : '0x' HEXDIGIT+
    ;

IDENTIFIER
    : LETTER ('-'? (LETTER | DIGIT))*
    ;

fragment LETTER
    : 'A'..'Z' | 'a'..'z'
    ;

METADATA_FQN
    : 'metadata.' IDENTIFIER
    ;

NEWLINE
    : '\r'? '\n' { $channel = HIDDEN; }
    ;

NUMBER
    : DIGIT+
    ;

fragment SPACE
    : ' ' | '\t'
    ;

STRING
    : '"' (~'"')* '"'
    ;

WHITESPACE
    : SPACE+ { $channel = HIDDEN; }
    ;
