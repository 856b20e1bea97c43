#pragma once
// Immutable text shared between copies (DIDs and similar identifiers).

#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvarn::core {

class SharedText {
 public:
  SharedText() : text_(empty()) {}
  SharedText(std::string s) : text_(std::make_shared<const std::string>(std::move(s))) {}
  SharedText(std::string_view s) : SharedText(std::string(s)) {}
  SharedText(const char* s) : SharedText(std::string(s)) {}

  const std::string& str() const { return *text_; }
  std::string_view view() const { return *text_; }
  operator std::string_view() const { return *text_; }
  bool empty_text() const { return text_->empty(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.view() <=> b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }

 private:
  static const std::shared_ptr<const std::string>& empty() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

// A decentralized identifier; no reader checks its syntax.
using Did = SharedText;

// The anonymous DID, "did:vantid:anonymous": the signer's DID when none is configured.
Did default_did();

}  // namespace kelvarn::core
