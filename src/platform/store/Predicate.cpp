/*
 * Turns predicate text into a tree of nodes and then either walks that tree over a dictionary or
 * translates it into an SQL condition with its bound values. Text goes through Parser, which
 * splits it into tokens first and then builds the tree by recursive descent, using up the
 * arguments from left to right. Evaluation and compilation are two separate readings of the same
 * tree, so a change to how one treats nulls, folding or an empty search text needs the same change
 * in the other. Both reduce each comparison to plain true or false, which lets NOT, AND and OR
 * work without a third "unknown" state. Parsing and compiling keep the first error they meet and
 * hand it back in place of a result.
 */
#include "platform/store/Predicate.h"

#include "platform/store/TextFolding.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <strings.h>

namespace tessaline {

ZPError makeStoreError(ObjectStoreError code, std::string description)
{
    return ZPError::make(static_cast<long>(code), std::move(description), ObjectStoreErrorDomain);
}

// The compiler writes subqueries against this name, so whatever fills the folded table has to
// build its column names here as well. "name" becomes "_folded_name".
std::string foldedColumnName(const std::string& property)
{
    return "_folded_" + property;
}

// Uses a prefix different from the folded one so that both copies of a property can sit in one
// table: "_folded_name" beside "_copy_name".
std::string mirroredColumnName(const std::string& property)
{
    return "_copy_" + property;
}

std::string foldedTableName(const std::string& className)
{
    return className + "__folded";
}

// Doubling each inner quote keeps it from ending the identifier early: a"b becomes "a""b". Names
// cannot be bound as parameters, so they have to pass through here before they are joined into
// SQL.
std::string quoteIdentifier(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// An exact match wins outright. Otherwise a match that ignores case counts only if it is the sole
// one: with "Name" and "name" in the schema, "name" finds the second, while "NAME" fits both and
// gives null. The pointer refers into the schema and is good only while its property list stays
// unchanged.
const PropertySchema* findProperty(const ClassSchema& schema, const std::string& name)
{
    if (auto* exact = schema.property(name))
        return exact;
    const PropertySchema* found = nullptr;
    for (const auto& property : schema.properties) {
        if (strcasecmp(property.name.c_str(), name.c_str()) == 0) {
            if (found)
                return nullptr; // ambiguous
            found = &property;
        }
    }
    return found;
}

namespace {

// One piece of the format text. The kind decides which of text, integer and real is filled in, and
// offset is the byte position where the piece starts, kept for error messages.
struct Token {
    enum class Kind { End, Word, String, Integer, Real, Argument, Symbol };
    Kind kind = Kind::End;
    std::string text; // word, string contents, symbol, or the argument's conversion ("@", "i", "K")
    std::int64_t integer = 0;
    double real = 0;
    std::size_t offset = 0;
};

// Single-use parser: it keeps only a view of the format and a reference to the arguments, so both
// must outlive it. Methods that build nodes signal failure with a null pointer after recording the
// reason through fail().
class Parser {
public:
    Parser(std::string_view format, const std::vector<Value>& arguments)
        : m_format(format)
        , m_arguments(arguments)
    {
    }

    std::variant<std::shared_ptr<const PredicateNode>, ZPError> run()
    {
        if (!tokenize())
            return failure();
        auto node = parseOr();
        if (!node)
            return failure();
        // A complete predicate may be followed by leftovers, which have to be refused and not
        // silently dropped: "a = 1 b = 2" stops here at offset 6, the second property name.
        if (peek().kind != Token::Kind::End) {
            fail("unexpected text after the predicate", peek().offset);
            return failure();
        }
        return node;
    }

private:
    ZPError failure() const
    {
        return makeStoreError(ObjectStoreError::InvalidPredicate,
            "Unable to parse the predicate \"" + std::string(m_format) + "\": " + m_error);
    }

    // Only the first reason is kept, since it lies closest to the cause and later ones tend to
    // follow from it.
    void fail(const std::string& reason, std::size_t offset)
    {
        if (m_error.empty())
            m_error = reason + " at offset " + std::to_string(offset);
    }

    // Splits the whole format before any parsing starts, so lexical errors are reported ahead of
    // grammatical ones. Each branch must move i forward or return false, or the loop would not
    // end.
    bool tokenize()
    {
        std::size_t i = 0;
        const std::string_view s = m_format;
        while (i < s.size()) {
            const char c = s[i];
            // The character tests take an int that must be in unsigned char range. Without the
            // cast, a byte above 127 could arrive as a negative number, which is undefined
            // behaviour.
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
                continue;
            }
            Token token;
            token.offset = i;
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
                std::size_t j = i;
                // Dots belong to the word, so a key path such as "a.b" arrives as one token. A
                // bracket ends it, which is how BEGINSWITH[cd] comes apart into the operator and
                // its options.
                while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.' || s[j] == '$'))
                    ++j;
                token.kind = Token::Kind::Word;
                token.text = std::string(s.substr(i, j - i));
                i = j;
            } else if (c == '\'' || c == '"') {
                std::size_t j = i + 1;
                std::string text;
                bool closed = false;
                while (j < s.size()) {
                    // A backslash puts the next character in as it stands, so \' does not close
                    // the text and \n yields the letter n, not a line break.
                    if (s[j] == '\\' && j + 1 < s.size()) {
                        text += s[j + 1];
                        j += 2;
                        continue;
                    }
                    if (s[j] == c) {
                        closed = true;
                        ++j;
                        break;
                    }
                    text += s[j++];
                }
                if (!closed) {
                    fail("unterminated quoted text", i);
                    return false;
                }
                token.kind = Token::Kind::String;
                token.text = std::move(text);
                i = j;
            } else if (std::isdigit(static_cast<unsigned char>(c)) || ((c == '-' || c == '+') && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
                std::size_t j = i + 1;
                bool real = false;
                while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) {
                    real = real || s[j] == '.';
                    ++j;
                }
                const std::string text(s.substr(i, j - i));
                if (real) {
                    token.kind = Token::Kind::Real;
                    token.real = std::strtod(text.c_str(), nullptr);
                } else {
                    token.kind = Token::Kind::Integer;
                    token.integer = std::strtoll(text.c_str(), nullptr, 10);
                }
                i = j;
            } else if (c == '%') {
                std::size_t j = i + 1;
                // Length modifiers are skipped because the arguments are already typed values: %d,
                // %ld and %lld all leave the conversion "d".
                while (j < s.size() && s[j] == 'l')
                    ++j;
                if (j >= s.size() || std::string_view("@idufK").find(s[j]) == std::string_view::npos) {
                    fail("unknown format conversion", i);
                    return false;
                }
                token.kind = Token::Kind::Argument;
                token.text = std::string(1, s[j]);
                i = j + 1;
            } else {
                // The first match wins, so each two-character symbol must stand before the
                // one-character symbol it begins with. If "<" came before "<=", then "x <= 5"
                // would be read as "<" followed by "=".
                static const char* symbols[] = { "==", "!=", "<>", "<=", ">=", "=<", "=>", "&&", "||", "=", "<", ">", "!", "(", ")", "[", "]" };
                bool matched = false;
                for (const char* symbol : symbols) {
                    const std::string_view sv(symbol);
                    // substr shortens itself at the end of the text, so a two-character symbol
                    // tried on the last character just fails to match.
                    if (s.substr(i, sv.size()) == sv) {
                        token.kind = Token::Kind::Symbol;
                        token.text = std::string(sv);
                        i += sv.size();
                        matched = true;
                        break;
                    }
                }
                if (!matched) {
                    fail(std::string("unexpected character '") + c + "'", i);
                    return false;
                }
            }
            m_tokens.push_back(std::move(token));
        }
        // The closing End token gives peek() something to look at after the last real token, and
        // its offset makes errors there point just past the text.
        Token end;
        end.offset = s.size();
        m_tokens.push_back(end);
        return true;
    }

    const Token& peek() const { return m_tokens[m_position]; }
    // Moves past any token, End included. Every caller that takes End where it needs something
    // else fails and returns null or nullopt, and the parse methods above it do not peek again
    // after that. A new caller has to keep to this, or the next peek() would read past the list.
    Token take() { return m_tokens[m_position++]; }

    // Keywords are matched without regard to case, and only on Word tokens, so the quoted text
    // 'AND' is not taken for an operator.
    bool isWord(const Token& token, const char* word) const
    {
        return token.kind == Token::Kind::Word && strcasecmp(token.text.c_str(), word) == 0;
    }
    bool isSymbol(const Token& token, const char* symbol) const
    {
        return token.kind == Token::Kind::Symbol && token.text == symbol;
    }

    std::shared_ptr<const PredicateNode> combine(PredicateNode::Kind kind, std::shared_ptr<const PredicateNode> left, std::shared_ptr<const PredicateNode> right)
    {
        auto node = std::make_shared<PredicateNode>();
        node->kind = kind;
        node->children = { std::move(left), std::move(right) };
        return node;
    }

    // The lowest precedence level. Its operands come from parseAnd, so "a = 1 OR b = 2 AND c = 3"
    // becomes Or(a, And(b, c)). The loop groups repeated ORs to the left, which keeps the children
    // in the order of the text.
    std::shared_ptr<const PredicateNode> parseOr()
    {
        auto left = parseAnd();
        while (left && (isWord(peek(), "OR") || isSymbol(peek(), "||"))) {
            take();
            auto right = parseAnd();
            if (!right)
                return nullptr;
            left = combine(PredicateNode::Kind::Or, left, right);
        }
        return left;
    }

    std::shared_ptr<const PredicateNode> parseAnd()
    {
        auto left = parseNot();
        while (left && (isWord(peek(), "AND") || isSymbol(peek(), "&&"))) {
            take();
            auto right = parseNot();
            if (!right)
                return nullptr;
            left = combine(PredicateNode::Kind::And, left, right);
        }
        return left;
    }

    // Binds tighter than AND: "NOT a = 1 AND b = 2" negates only the first comparison. Calling
    // itself allows repeated negation, as in "NOT NOT a = 1".
    std::shared_ptr<const PredicateNode> parseNot()
    {
        if (isWord(peek(), "NOT") || isSymbol(peek(), "!")) {
            take();
            auto inner = parseNot();
            if (!inner)
                return nullptr;
            auto node = std::make_shared<PredicateNode>();
            node->kind = PredicateNode::Kind::Not;
            node->children = { inner };
            return node;
        }
        return parsePrimary();
    }

    // Hands out arguments strictly in the order of their markers. In "%K = %@" the key path takes
    // argument 0 and the value takes argument 1, because the key is parsed first.
    std::optional<Value> nextArgument(const Token& token)
    {
        if (m_nextArgument >= m_arguments.size()) {
            fail("too few arguments for the format", token.offset);
            return std::nullopt;
        }
        const Value& argument = m_arguments[m_nextArgument++];
        // Numeric markers convert the argument to the kind they ask for, while %@ and %K pass it
        // on unchanged.
        if (token.text == "i" || token.text == "d")
            return Value(argument.integerValue());
        if (token.text == "u")
            return Value(argument.integerValue());
        if (token.text == "f")
            return Value(argument.doubleValue());
        return argument;
    }

    // Accepts only something that can stand to the right of an operator. A bare word other than
    // the null and boolean keywords is an error, so one property cannot be compared with another.
    std::optional<Value> parseValue()
    {
        const Token token = take();
        switch (token.kind) {
        case Token::Kind::String:
            return Value(token.text);
        case Token::Kind::Integer:
            return Value(token.integer);
        case Token::Kind::Real:
            return Value(token.real);
        case Token::Kind::Argument:
            if (token.text == "K") {
                fail("a key path argument cannot stand for a value", token.offset);
                return std::nullopt;
            }
            return nextArgument(token);
        case Token::Kind::Word:
            if (isWord(token, "nil") || isWord(token, "NULL"))
                return Value();
            if (isWord(token, "YES") || isWord(token, "TRUE"))
                return Value(true);
            if (isWord(token, "NO") || isWord(token, "FALSE"))
                return Value(false);
            fail("expected a value, found '" + token.text + "'", token.offset);
            return std::nullopt;
        default:
            fail("expected a value", token.offset);
            return std::nullopt;
        }
    }

    // Reads a parenthesised predicate, a constant, or a comparison in the fixed order of key,
    // operator, optional bracketed options and value.
    std::shared_ptr<const PredicateNode> parsePrimary()
    {
        if (isSymbol(peek(), "(")) {
            take();
            auto inner = parseOr();
            if (!inner)
                return nullptr;
            if (!isSymbol(peek(), ")")) {
                fail("expected ')'", peek().offset);
                return nullptr;
            }
            take();
            // Parentheses leave no node behind. The shape of the tree already carries the
            // grouping.
            return inner;
        }
        if (isWord(peek(), "TRUEPREDICATE") || isWord(peek(), "FALSEPREDICATE")) {
            auto node = std::make_shared<PredicateNode>();
            node->kind = isWord(take(), "TRUEPREDICATE") ? PredicateNode::Kind::True : PredicateNode::Kind::False;
            return node;
        }

        auto node = std::make_shared<PredicateNode>();
        node->kind = PredicateNode::Kind::Comparison;
        // The key is taken before it is known to fit. Logical keywords are ruled out so that "a =
        // 1 AND OR" reports a missing property name and does not treat OR as a property.
        const Token key = take();
        if (key.kind == Token::Kind::Argument && key.text == "K") {
            auto argument = nextArgument(key);
            if (!argument)
                return nullptr;
            node->keyPath = argument->stringValue();
        } else if (key.kind == Token::Kind::Word && !isWord(key, "AND") && !isWord(key, "OR") && !isWord(key, "NOT")) {
            node->keyPath = key.text;
        } else {
            fail("expected a property name", key.offset);
            return nullptr;
        }
        // Drops the five characters of a leading "self." so that "self.name" and "name" reach the
        // same property. This also covers paths supplied through %K.
        if (node->keyPath.rfind("self.", 0) == 0 || node->keyPath.rfind("SELF.", 0) == 0)
            node->keyPath = node->keyPath.substr(5);

        const Token op = take();
        if (isSymbol(op, "=") || isSymbol(op, "=="))
            node->op = ComparisonOperator::Equal;
        else if (isSymbol(op, "!=") || isSymbol(op, "<>"))
            node->op = ComparisonOperator::NotEqual;
        else if (isSymbol(op, "<"))
            node->op = ComparisonOperator::Less;
        else if (isSymbol(op, "<=") || isSymbol(op, "=<"))
            node->op = ComparisonOperator::LessOrEqual;
        else if (isSymbol(op, ">"))
            node->op = ComparisonOperator::Greater;
        else if (isSymbol(op, ">=") || isSymbol(op, "=>"))
            node->op = ComparisonOperator::GreaterOrEqual;
        else if (isWord(op, "BEGINSWITH"))
            node->op = ComparisonOperator::BeginsWith;
        else if (isWord(op, "ENDSWITH"))
            node->op = ComparisonOperator::EndsWith;
        else if (isWord(op, "CONTAINS"))
            node->op = ComparisonOperator::Contains;
        else {
            fail("expected a comparison after '" + node->keyPath + "'", op.offset);
            return nullptr;
        }

        if (isSymbol(peek(), "[")) {
            take();
            const Token flags = take();
            if (flags.kind != Token::Kind::Word || !isSymbol(peek(), "]")) {
                fail("expected comparison options such as [c] or [cd]", flags.offset);
                return nullptr;
            }
            take();
            // Letters may come in either order, and the options are accepted after every operator,
            // so "name =[c] 'x'" is valid too.
            for (char f : flags.text) {
                if (f == 'c' || f == 'C')
                    node->caseInsensitive = true;
                else if (f == 'd' || f == 'D')
                    node->diacriticInsensitive = true;
                else {
                    fail("unknown comparison option '" + std::string(1, f) + "'", flags.offset);
                    return nullptr;
                }
            }
        }

        auto value = parseValue();
        if (!value)
            return nullptr;
        node->value = std::move(*value);
        return node;
    }

    std::string_view m_format;
    const std::vector<Value>& m_arguments;
    std::vector<Token> m_tokens;
    std::size_t m_position = 0;
    std::size_t m_nextArgument = 0;
    std::string m_error;
};

// --- Evaluation over dictionaries -----------------------------------------------------------

const Value& lookUp(const Dictionary& object, const std::string& keyPath)
{
    // Returned when a path leads nowhere. It is static because the function returns a reference,
    // which must stay valid after the call. A found value is a reference into the given
    // dictionary.
    static const Value null;
    const Dictionary* current = &object;
    std::size_t start = 0;
    while (true) {
        const auto dot = keyPath.find('.', start);
        const std::string key = keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        auto it = current->find(key);
        if (it == current->end())
            return null;
        if (dot == std::string::npos)
            return it->second;
        // Each dot needs a dictionary on its left. For "a.b", if a holds plain text the path
        // counts as missing, just as it does when a is absent.
        current = it->second.dictionary();
        if (!current)
            return null;
        start = dot + 1;
    }
}

// Both sides of a comparison go through this with the same node, so they are folded alike.
// Diacritic folding is tested first because it covers case as well.
std::string foldFor(const PredicateNode& node, const std::string& text)
{
    if (node.diacriticInsensitive)
        return TextFolding::foldCaseAndDiacritics(text);
    if (node.caseInsensitive)
        return TextFolding::foldCase(text);
    return text;
}

// Gives -1, 0 or 1, or nothing when the two sides have no common order, such as text against a
// number.
std::optional<int> compareValues(const PredicateNode& node, const Value& left, const Value& right)
{
    auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    if (left.isString() && right.isString())
        return sign(foldFor(node, *left.string()), foldFor(node, *right.string()));
    const bool leftNumeric = left.isNumber() || left.isDate();
    const bool rightNumeric = right.isNumber() || right.isDate();
    if (leftNumeric && rightNumeric) {
        // Whole numbers are compared as integers because a double holds them exactly only up to
        // 2^53. As doubles, 9007199254740993 and 9007199254740992 would come out equal.
        if ((left.isInteger() || left.isBool()) && (right.isInteger() || right.isBool()))
            return sign(left.integerValue(), right.integerValue());
        return sign(left.doubleValue(), right.doubleValue());
    }
    return std::nullopt;
}

bool evaluateComparison(const PredicateNode& node, const Dictionary& object)
{
    const Value& left = lookUp(object, node.keyPath);
    const Value& right = node.value;
    switch (node.op) {
    case ComparisonOperator::Equal:
    case ComparisonOperator::NotEqual: {
        bool equal;
        // Null equals only null. Where the kinds do not fit, compareValues gives no result, which
        // is not equal to 0, so text 'a' compared with 1 is "not equal" and != holds.
        if (left.isNull() || right.isNull())
            equal = left.isNull() && right.isNull();
        else
            equal = compareValues(node, left, right) == 0;
        return node.op == ComparisonOperator::Equal ? equal : !equal;
    }
    case ComparisonOperator::Less:
    case ComparisonOperator::LessOrEqual:
    case ComparisonOperator::Greater:
    case ComparisonOperator::GreaterOrEqual: {
        // A missing side fails all four orderings, so for an absent x both "x < 5" and "x >= 5"
        // are false.
        if (left.isNull() || right.isNull())
            return false;
        const auto order = compareValues(node, left, right);
        if (!order)
            return false;
        switch (node.op) {
        case ComparisonOperator::Less: return *order < 0;
        case ComparisonOperator::LessOrEqual: return *order <= 0;
        case ComparisonOperator::Greater: return *order > 0;
        default: return *order >= 0;
        }
    }
    case ComparisonOperator::BeginsWith:
    case ComparisonOperator::EndsWith:
    case ComparisonOperator::Contains: {
        if (!left.isString() || !right.isString())
            return false;
        const std::string text = foldFor(node, *left.string());
        const std::string part = foldFor(node, *right.string());
        // compare() clips its range to the text, so a prefix longer than the text simply differs.
        // The suffix test below needs its size check first, since the unsigned subtraction would
        // wrap around. An empty part matches any text, but not a missing one.
        if (node.op == ComparisonOperator::BeginsWith)
            return text.compare(0, part.size(), part) == 0;
        if (node.op == ComparisonOperator::EndsWith)
            return text.size() >= part.size() && text.compare(text.size() - part.size(), part.size(), part) == 0;
        return text.find(part) != std::string::npos;
    }
    }
    return false;
}

// NOT can simply flip the result because a comparison over a missing value has already become
// false or true by this point.
bool evaluateNode(const PredicateNode& node, const Dictionary& object)
{
    switch (node.kind) {
    case PredicateNode::Kind::True: return true;
    case PredicateNode::Kind::False: return false;
    case PredicateNode::Kind::Not: return !evaluateNode(*node.children[0], object);
    case PredicateNode::Kind::And: return evaluateNode(*node.children[0], object) && evaluateNode(*node.children[1], object);
    case PredicateNode::Kind::Or: return evaluateNode(*node.children[0], object) || evaluateNode(*node.children[1], object);
    case PredicateNode::Kind::Comparison: return evaluateComparison(node, object);
    }
    return false;
}

// --- Compilation to SQL ------------------------------------------------------------------

class Compiler {
public:
    // Keeps references to the schema and the format, so both must outlive the compiler.
    Compiler(const ClassSchema& schema, const std::string& format)
        : m_schema(schema)
        , m_format(format)
    {
    }

    std::optional<ZPError> error;
    CompiledPredicate out;

    // Returns an expression that yields 0 or 1 and adds its values to out.bindings. The number and
    // order of the question marks in the text must match that list. Compound results are wrapped
    // in parentheses so they can be nested without regard to SQL precedence.
    std::string node(const PredicateNode& node)
    {
        switch (node.kind) {
        case PredicateNode::Kind::True: return "1";
        case PredicateNode::Kind::False: return "0";
        case PredicateNode::Kind::Not: return "(NOT " + this->node(*node.children[0]) + ")";
        case PredicateNode::Kind::And:
        case PredicateNode::Kind::Or: {
            // Bindings are collected left to right, so the sides are compiled in that order.
            const std::string left = this->node(*node.children[0]);
            const std::string right = this->node(*node.children[1]);
            return "(" + left + (node.kind == PredicateNode::Kind::And ? " AND " : " OR ") + right + ")";
        }
        case PredicateNode::Kind::Comparison: return comparison(node);
        }
        return "0";
    }

private:
    // Returns a harmless "0" so that the callers can finish building their strings. The SQL is
    // meaningless once error is set, and Predicate::compile discards it.
    std::string reject(const std::string& reason)
    {
        if (!error)
            error = makeStoreError(ObjectStoreError::InvalidPredicate, "Invalid predicate \"" + m_format + "\" for " + m_schema.name + ": " + reason);
        return "0";
    }

    std::string bind(Value value)
    {
        out.bindings.push_back(std::move(value));
        return "?";
    }

    std::string comparison(const PredicateNode& node)
    {
        // The lookup may ignore case, so the SQL below uses property->name and not the spelling in
        // the predicate. A dotted path is looked up as one whole name here, not followed step by
        // step as in evaluation.
        const PropertySchema* property = findProperty(m_schema, node.keyPath);
        if (!property)
            return reject("no property named '" + node.keyPath + "'");
        if (property->isList())
            return reject("'" + property->name + "' is a list and cannot be compared");

        // Dates are bound as seconds since 1970 and booleans as 0 or 1, so the column has to hold
        // the same form for a match.
        Value value = node.value;
        if (value.isDate())
            value = Value(value.date()->secondsSince1970);
        if (value.isBool())
            value = Value(std::int64_t(value.boolValue() ? 1 : 0));
        if (value.isArray() || value.isDictionary() || value.isObject())
            return reject("a list or object cannot be compared with '" + property->name + "'");

        std::string column = quoteIdentifier(property->name);
        const bool stringProperty = property->type == PropertyType::String;
        // Null tests stay on the object's own column, since asking whether a value is missing
        // needs no folding.
        const bool viaFolded = stringProperty && node.diacriticInsensitive && property->folded && !value.isNull();
        if (viaFolded) {
            // Every object has its row in the folded table, so selecting the owners whose folded
            // text matches is the comparison itself (NULL rules included).
            CompiledPredicate inner = std::move(out);
            out = {};
            PredicateNode plain = node;
            // The stored column is already folded and the value is folded here, so both flags are
            // cleared. Leaving the diacritic flag set would wrap the column in a folding function,
            // and the saved copy would gain nothing.
            plain.diacriticInsensitive = false;
            plain.caseInsensitive = false;
            plain.keyPath = foldedColumnName(property->name);
            if (value.isString())
                plain.value = Value(TextFolding::foldCaseAndDiacritics(*value.string()));
            ClassSchema foldedSchema { foldedTableName(m_schema.name), "", {} };
            PropertySchema foldedProperty;
            foldedProperty.name = plain.keyPath;
            foldedSchema.properties.push_back(foldedProperty);
            Compiler compiler(foldedSchema, m_format);
            const std::string leaf = compiler.node(plain);
            if (compiler.error && !error)
                error = compiler.error;
            for (auto& binding : compiler.out.bindings)
                inner.bindings.push_back(std::move(binding));
            out = std::move(inner);
            return "(" + quoteIdentifier(m_schema.name) + ".rowid IN (SELECT owner FROM " + quoteIdentifier(foldedTableName(m_schema.name)) + " WHERE " + leaf + "))";
        }
        if (stringProperty && node.diacriticInsensitive) {
            // Without a stored copy the column is folded row by row through a function that is not
            // built into SQL, so the connection that runs this must provide it. It has to fold
            // exactly as the C++ call does for the bound value, or equal texts would differ.
            column = "tessaline_fold(" + column + ")";
            if (value.isString())
                value = Value(TextFolding::foldCaseAndDiacritics(*value.string()));
        } else if (stringProperty && node.caseInsensitive) {
            column = "tessaline_foldcase(" + column + ")";
            if (value.isString())
                value = Value(TextFolding::foldCase(*value.string()));
        }

        switch (node.op) {
        case ComparisonOperator::Equal:
            if (value.isNull())
                return "(" + quoteIdentifier(property->name) + " IS NULL)";
            // IS and IS NOT give 0 or 1 even when the column is NULL, where = and != would give
            // NULL. A missing x therefore satisfies "x != 1".
            return "(" + column + " IS " + bind(std::move(value)) + ")";
        case ComparisonOperator::NotEqual:
            if (value.isNull())
                return "(" + quoteIdentifier(property->name) + " IS NOT NULL)";
            return "(" + column + " IS NOT " + bind(std::move(value)) + ")";
        case ComparisonOperator::Less:
        case ComparisonOperator::LessOrEqual:
        case ComparisonOperator::Greater:
        case ComparisonOperator::GreaterOrEqual: {
            if (value.isNull())
                return "0";
            const char* op = node.op == ComparisonOperator::Less ? " < " : node.op == ComparisonOperator::LessOrEqual ? " <= " : node.op == ComparisonOperator::Greater ? " > " : " >= ";
            // A comparison with a NULL column is NULL, and NOT NULL is NULL again, so the row
            // would drop out of both the test and its negation. coalesce turns it into 0, which
            // NOT then makes 1.
            return "coalesce(" + column + op + bind(std::move(value)) + ", 0)";
        }
        case ComparisonOperator::BeginsWith:
        case ComparisonOperator::EndsWith:
        case ComparisonOperator::Contains: {
            if (!stringProperty)
                return reject("'" + property->name + "' is not text");
            if (value.isNull())
                return "0";
            if (!value.isString())
                return reject("text operations on '" + property->name + "' need a text value");
            // Counted in code points because substr counts characters, not bytes, and counted
            // after folding because the column side is folded too.
            const auto length = static_cast<std::int64_t>(TextFolding::codePointCount(*value.string()));
            // An empty search text matches every text that is present, the same result as
            // evaluation gives, so no binding is needed.
            if (length == 0)
                return "(" + quoteIdentifier(property->name) + " IS NOT NULL)";
            if (node.op == ComparisonOperator::Contains)
                return "coalesce(instr(" + column + ", " + bind(std::move(value)) + ") > 0, 0)";
            if (node.op == ComparisonOperator::BeginsWith) {
                // The length is bound first because its question mark comes first in the SQL.
                // Separate statements fix that order, which calls inside one concatenation would
                // not promise.
                const std::string lengthSql = bind(Value(length));
                const std::string valueSql = bind(std::move(value));
                return "coalesce(substr(" + column + ", 1, " + lengthSql + ") = " + valueSql + ", 0)";
            }
            // A negative start counts from the end: for the suffix 'app' it is -3, so substr
            // returns the last three characters.
            const std::string startSql = bind(Value(-length));
            const std::string valueSql = bind(std::move(value));
            return "coalesce(substr(" + column + ", " + startSql + ") = " + valueSql + ", 0)";
        }
        }
        return "0";
    }

    const ClassSchema& m_schema;
    const std::string& m_format;
};

} // namespace

// The result owns its own copy of the format, and its nodes own their values, so neither the text
// nor the arguments are needed afterwards.
std::variant<Predicate, ZPError> Predicate::parse(std::string_view format, const std::vector<Value>& arguments)
{
    Parser parser(format, arguments);
    auto result = parser.run();
    if (auto* error = std::get_if<ZPError>(&result))
        return *error;
    Predicate predicate;
    predicate.m_format = std::string(format);
    predicate.m_root = std::get<std::shared_ptr<const PredicateNode>>(result);
    return predicate;
}

// A default-constructed node has the kind True, so the root exists from the start and can be
// followed without a null check.
Predicate::Predicate()
    : m_format("TRUEPREDICATE")
    , m_root(std::make_shared<PredicateNode>())
{
}

std::variant<CompiledPredicate, ZPError> Predicate::compile(const ClassSchema& schema) const
{
    Compiler compiler(schema, m_format);
    // The text is stored only once node() has returned, because a folded comparison swaps out for
    // an empty one while it works.
    compiler.out.sql = compiler.node(*m_root);
    if (compiler.error)
        return *compiler.error;
    return std::move(compiler.out);
}

bool Predicate::evaluate(const Dictionary& object) const
{
    return evaluateNode(*m_root, object);
}

// Both trees are shared, not copied, which works because nodes are const once they belong to a
// predicate. The joined text serves as a description: its markers stay as they were written, while
// the argument values live in the nodes.
Predicate Predicate::operator&&(const Predicate& other) const
{
    Predicate combined;
    combined.m_format = "(" + m_format + ") AND (" + other.m_format + ")";
    auto node = std::make_shared<PredicateNode>();
    node->kind = PredicateNode::Kind::And;
    node->children = { m_root, other.m_root };
    combined.m_root = node;
    return combined;
}

} // namespace tessaline
