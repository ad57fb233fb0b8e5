/*
 * Translates the numeric symbol and field ids of the linked tree-sitter Python parser into the K
 * values and field members that the syntax checks compare against. build() checks the parser's
 * ABI, sorts the name table into two maps, runs each symbol id through one of them to fill
 * Grammar::kinds, and then resolves the field names. grammar() runs build() once and hands out
 * that same object from then on. After that, Grammar::kind() is a vector lookup with no string
 * comparison per node.
 */
#include "discovery/ts_grammar.hpp"

#include <string>
#include <unordered_map>

// Comes from the parser's generated C source, so it needs C linkage; a mangled C++ name would not
// link.
extern "C" const TSLanguage* tree_sitter_python(void);

namespace vornale::discovery::ts {

namespace {

// `named` selects the map a row goes into: true for grammar rules, false for literal tokens, since
// a rule and a token can share a spelling.
struct Named {
    const char* name;
    K kind;
    bool named;
};

// A node type without a row stays K::Unknown: drop the "(" row and strict_check would no longer
// count parentheses against kMaxBrackets. Spellings must equal the parser's symbol names exactly,
// as a row that matches no symbol has no effect and raises no error. Several rows may share a
// kind, as "parameters" and "lambda_parameters" do.
constexpr Named kNames[] = {
    {"module", K::Module, true},
    {"block", K::Block, true},
    {"expression_statement", K::ExpressionStatement, true},
    {"decorated_definition", K::DecoratedDefinition, true},
    {"decorator", K::Decorator, true},
    {"function_definition", K::FunctionDefinition, true},
    {"class_definition", K::ClassDefinition, true},
    {"if_statement", K::IfStatement, true},
    {"elif_clause", K::ElifClause, true},
    {"else_clause", K::ElseClause, true},
    {"for_statement", K::ForStatement, true},
    {"while_statement", K::WhileStatement, true},
    {"try_statement", K::TryStatement, true},
    {"except_clause", K::ExceptClause, true},
    {"except_group_clause", K::ExceptGroupClause, true},
    {"finally_clause", K::FinallyClause, true},
    {"with_statement", K::WithStatement, true},
    {"with_clause", K::WithClause, true},
    {"with_item", K::WithItem, true},
    {"match_statement", K::MatchStatement, true},
    {"case_clause", K::CaseClause, true},
    {"case_pattern", K::CasePattern, true},
    {"return_statement", K::ReturnStatement, true},
    {"delete_statement", K::DeleteStatement, true},
    {"raise_statement", K::RaiseStatement, true},
    {"pass_statement", K::PassStatement, true},
    {"break_statement", K::BreakStatement, true},
    {"continue_statement", K::ContinueStatement, true},
    {"global_statement", K::GlobalStatement, true},
    {"nonlocal_statement", K::NonlocalStatement, true},
    {"assert_statement", K::AssertStatement, true},
    {"import_statement", K::ImportStatement, true},
    {"import_from_statement", K::ImportFromStatement, true},
    {"future_import_statement", K::FutureImportStatement, true},
    {"type_alias_statement", K::TypeAliasStatement, true},
    {"print_statement", K::PrintStatement, true},
    {"chevron", K::Chevron, true},
    {"exec_statement", K::ExecStatement, true},
    {"assignment", K::Assignment, true},
    {"augmented_assignment", K::AugmentedAssignment, true},
    {"dotted_name", K::DottedName, true},
    {"aliased_import", K::AliasedImport, true},
    {"relative_import", K::RelativeImport, true},
    {"import_prefix", K::ImportPrefix, true},
    {"wildcard_import", K::WildcardImport, true},
    {"parameters", K::Parameters, true},
    {"lambda_parameters", K::Parameters, true},
    {"typed_parameter", K::TypedParameter, true},
    {"default_parameter", K::DefaultParameter, true},
    {"typed_default_parameter", K::TypedDefaultParameter, true},
    {"list_splat_pattern", K::ListSplatPattern, true},
    {"dictionary_splat_pattern", K::DictionarySplatPattern, true},
    {"keyword_separator", K::KeywordSeparator, true},
    {"positional_separator", K::PositionalSeparator, true},
    {"type", K::Type, true},
    {"generic_type", K::GenericType, true},
    {"type_parameter", K::TypeParameter, true},
    {"identifier", K::Identifier, true},
    {"attribute", K::Attribute, true},
    {"call", K::Call, true},
    {"argument_list", K::ArgumentList, true},
    {"keyword_argument", K::KeywordArgument, true},
    {"list_splat", K::ListSplat, true},
    {"dictionary_splat", K::DictionarySplat, true},
    {"subscript", K::Subscript, true},
    {"await", K::Await, true},
    {"unary_operator", K::UnaryOperator, true},
    {"not_operator", K::NotOperator, true},
    {"list", K::List, true},
    {"tuple", K::Tuple, true},
    {"set", K::Set, true},
    {"dictionary", K::Dictionary, true},
    {"pair", K::Pair, true},
    {"integer", K::Integer, true},
    {"float", K::Float, true},
    {"true", K::True, true},
    {"false", K::False, true},
    {"none", K::None, true},
    {"ellipsis", K::Ellipsis, true},
    {"string", K::String, true},
    {"string_start", K::StringStart, true},
    {"string_content", K::StringContent, true},
    {"string_end", K::StringEnd, true},
    {"interpolation", K::Interpolation, true},
    {"concatenated_string", K::ConcatenatedString, true},
    {"parenthesized_expression", K::ParenthesizedExpression, true},
    {"expression_list", K::ExpressionList, true},
    {"generator_expression", K::GeneratorExpression, true},
    {"as_pattern", K::AsPattern, true},
    {"comment", K::Comment, true},
    {"line_continuation", K::LineContinuation, true},
    {"async", K::TokAsync, false},
    {"(", K::TokOpenParen, false},
    {")", K::TokCloseParen, false},
    {"[", K::TokOpenBracket, false},
    {"]", K::TokCloseBracket, false},
    {"{", K::TokOpenBrace, false},
    {"}", K::TokCloseBrace, false},
    {"-", K::TokMinus, false},
    {"+", K::TokPlus, false},
    {"~", K::TokTilde, false},
    {".", K::TokDot, false},
};

Grammar build() {
    Grammar g;
    const TSLanguage* lang = tree_sitter_python();
    std::uint32_t abi = ts_language_version(lang);
    // Both bounds are inclusive. Returning here leaves language null, kinds empty and the field
    // ids 0, so kind() answers K::Unknown for any node; the null language is the sign of failure.
    if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) return g;
    g.language = lang;
    std::uint32_t count = ts_language_symbol_count(lang);
    // Must be sized before the loop, which writes by index. Symbols that match no row keep this
    // K::Unknown.
    g.kinds.assign(count, K::Unknown);
    std::unordered_map<std::string, K> named, anonymous;
    for (const Named& n : kNames) (n.named ? named : anonymous)[n.name] = n.kind;
    // Goes through ids rather than names because a parser can give several ids one name, and each
    // of them needs the kind.
    for (std::uint32_t s = 0; s < count; ++s) {
        auto sym = static_cast<TSSymbol>(s);
        const char* name = ts_language_symbol_name(lang, sym);
        if (name == nullptr) continue;
        TSSymbolType type = ts_language_symbol_type(lang, sym);
        // Symbols that are not regular are looked up among the tokens. A keyword token "await"
        // thus misses the row in `named` and stays K::Unknown, while the regular symbol "await"
        // becomes K::Await.
        auto& table = type == TSSymbolTypeRegular ? named : anonymous;
        if (auto it = table.find(name); it != table.end()) g.kinds[s] = it->second;
    }
    // The library takes a length beside the pointer, 4 for "body". A name the grammar lacks yields
    // 0, which is also the members' default and tree-sitter's value for no field, so a misspelling
    // here raises no error.
    auto field = [&](const char* name) {
        return ts_language_field_id_for_name(lang, name, static_cast<std::uint32_t>(std::char_traits<char>::length(name)));
    };
    g.f_name = field("name");
    g.f_body = field("body");
    g.f_parameters = field("parameters");
    g.f_superclasses = field("superclasses");
    g.f_condition = field("condition");
    g.f_consequence = field("consequence");
    g.f_alternative = field("alternative");
    g.f_left = field("left");
    g.f_right = field("right");
    g.f_type = field("type");
    g.f_value = field("value");
    g.f_function = field("function");
    g.f_arguments = field("arguments");
    g.f_object = field("object");
    g.f_attribute = field("attribute");
    g.f_subscript = field("subscript");
    g.f_argument = field("argument");
    g.f_operator = field("operator");
    g.f_module_name = field("module_name");
    g.f_alias = field("alias");
    g.f_subject = field("subject");
    g.f_cause = field("cause");
    g.f_key = field("key");
    g.f_definition = field("definition");
    return g;
}

}  // namespace

const Grammar& grammar() {
    // A local static is initialised once even when several threads arrive together. A failed build
    // is kept too: later calls return the same null language and do not retry.
    static const Grammar g = build();
    return g;
}

}  // namespace vornale::discovery::ts
