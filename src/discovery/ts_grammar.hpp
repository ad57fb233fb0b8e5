// The tree-sitter Python grammar as the syntax layer sees it: node kinds and field ids, looked up
// once by name. Internal to the discovery syntax layer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace vornale::discovery::ts {

enum class K : std::uint8_t {
    Unknown,
    // statements
    Module, Block, ExpressionStatement, DecoratedDefinition, Decorator, FunctionDefinition, ClassDefinition,
    IfStatement, ElifClause, ElseClause, ForStatement, WhileStatement, TryStatement, ExceptClause,
    ExceptGroupClause, FinallyClause, WithStatement, WithClause, WithItem, MatchStatement, CaseClause,
    CasePattern, ReturnStatement, DeleteStatement, RaiseStatement, PassStatement, BreakStatement,
    ContinueStatement, GlobalStatement, NonlocalStatement, AssertStatement, ImportStatement,
    ImportFromStatement, FutureImportStatement, TypeAliasStatement, PrintStatement, Chevron, ExecStatement,
    Assignment, AugmentedAssignment,
    // import pieces
    DottedName, AliasedImport, RelativeImport, ImportPrefix, WildcardImport,
    // parameters
    Parameters, TypedParameter, DefaultParameter, TypedDefaultParameter, ListSplatPattern,
    DictionarySplatPattern, KeywordSeparator, PositionalSeparator, Type, GenericType, TypeParameter,
    // expressions
    Identifier, Attribute, Call, ArgumentList, KeywordArgument, ListSplat, DictionarySplat, Subscript,
    Await, UnaryOperator, NotOperator, List, Tuple, Set, Dictionary, Pair, Integer, Float, True, False,
    None, Ellipsis, String, StringStart, StringContent, StringEnd, Interpolation, ConcatenatedString,
    ParenthesizedExpression, ExpressionList, GeneratorExpression, AsPattern, Comment, Error,
    LineContinuation,
    // anonymous tokens
    TokAsync, TokOpenParen, TokCloseParen, TokOpenBracket, TokCloseBracket, TokOpenBrace, TokCloseBrace,
    TokMinus, TokPlus, TokTilde, TokDot,
    Count_,
};

struct Grammar {
    const TSLanguage* language = nullptr;
    std::vector<K> kinds;  // by symbol id
    TSFieldId f_name = 0, f_body = 0, f_parameters = 0, f_superclasses = 0, f_condition = 0, f_consequence = 0,
              f_alternative = 0, f_left = 0, f_right = 0, f_type = 0, f_value = 0, f_function = 0,
              f_arguments = 0, f_object = 0, f_attribute = 0, f_subscript = 0, f_argument = 0, f_operator = 0,
              f_module_name = 0, f_alias = 0, f_subject = 0, f_cause = 0, f_key = 0, f_definition = 0;

    K kind(TSNode n) const {
        TSSymbol s = ts_node_symbol(n);
        return s < kinds.size() ? kinds[s] : K::Unknown;
    }
};

// The grammar, built on first use; null language when the grammar's ABI does not fit the runtime.
const Grammar& grammar();

}  // namespace vornale::discovery::ts
