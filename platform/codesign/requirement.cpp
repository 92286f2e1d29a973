// The compiler of the requirement language: three clauses joined by "and".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/signature_format.hpp"

namespace codesign {
namespace {

struct Token {
  std::string text;
  bool quoted = false;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Splits `text` into whitespace-separated tokens; a token that starts with a double quote runs to
// the closing quote and must be followed by whitespace or the end. Nothing on a bad quote.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) return tokens;

    Token token;
    if (text[i] != '"') {
      while (i < text.size() && !isSpace(text[i])) token.text.push_back(text[i++]);
      tokens.push_back(std::move(token));
      continue;
    }

    token.quoted = true;
    ++i;
    while (true) {
      if (i == text.size()) return std::nullopt;
      char c = text[i++];
      if (c == '"') break;
      if (c == '\\') {
        if (i == text.size() || (text[i] != '"' && text[i] != '\\')) return std::nullopt;
        c = text[i++];
      }
      token.text.push_back(c);
    }
    if (i < text.size() && !isSpace(text[i])) return std::nullopt;
    tokens.push_back(std::move(token));
  }
}

// Reads the clauses from the token list, each of the three exactly once.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  struct Clauses {
    std::string identifier;
    std::string commonName;
  };

  std::optional<Clauses> parse() {
    while (true) {
      if (!parseClause()) return std::nullopt;
      if (next_ == tokens_.size()) break;
      if (!takeKeyword("and")) return std::nullopt;
    }
    if (!identifier_ || !anchorSeen_ || !commonName_) return std::nullopt;
    return Clauses{std::move(*identifier_), std::move(*commonName_)};
  }

 private:
  bool parseClause() {
    if (takeKeyword("identifier")) {
      const Token* id = take();
      if (identifier_ || id == nullptr || !isValidIdentifier(id->text)) return false;
      identifier_ = id->text;
      return true;
    }
    if (takeKeyword("anchor")) {
      if (anchorSeen_ || !takeKeyword("platform") || !takeKeyword("generic")) return false;
      anchorSeen_ = true;
      return true;
    }
    if (takeKeyword("certificate")) {
      if (commonName_ || !takeKeyword("leaf[subject.CN]") || !takeKeyword("=")) return false;
      const Token* name = take();
      if (name == nullptr || !name->quoted || name->text.empty()) return false;
      commonName_ = name->text;
      return true;
    }
    return false;
  }

  const Token* take() { return next_ < tokens_.size() ? &tokens_[next_++] : nullptr; }

  // Takes the next token when it is the bare word `word`; a quoted word is never a keyword.
  bool takeKeyword(std::string_view word) {
    if (next_ == tokens_.size() || tokens_[next_].quoted || tokens_[next_].text != word) {
      return false;
    }
    ++next_;
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  std::optional<std::string> identifier_;
  bool anchorSeen_ = false;
  std::optional<std::string> commonName_;
};

}  // namespace

std::optional<Requirement> Requirement::compile(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  auto clauses = Parser(std::move(*tokens)).parse();
  if (!clauses) return std::nullopt;
  return Requirement(std::move(clauses->identifier), std::move(clauses->commonName));
}

}  // namespace codesign
