#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace zolmer::http {

// The canonical form of a header name: the first letter and every letter after a hyphen upper
// case, the rest lower case ("x-forwarded-for" -> "X-Forwarded-For"). A name holding a character
// that is not a valid token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// Whether name is a valid header field name: one or more token characters.
bool ValidHeaderName(std::string_view name);

class HeaderBlock;

// Header is an HTTP header set: names compared without regard to case and stored canonical,
// several values per name, written in the order they were added.
//
// A header may start with a shared block of fields (UseBlock): they count as its first fields for
// every lookup, and the writer copies their wire form as one piece. Setting or deleting a name
// the block holds first turns the block into plain fields.
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Calls f(value) for each value of the name, in order, until f returns true; whether it did.
  // Allocates nothing, where Values makes a list.
  template <typename F>
  bool EachValue(std::string_view name, F f) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the name with one: in place when the name has one field, else as a
  // field after the others.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Add for a name known to be canonical already (CanonicalHeaderKey leaves it as it is).
  void AddCanonical(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field for which pred(name) holds.
  template <typename Pred>
  void DelIf(Pred pred) {
    Unblock();
    std::erase_if(fields_, [&](const Field& f) { return pred(f.name); });
  }

  // Whether any value of the name, read as a comma-separated list, equals token ignoring case.
  bool HasToken(std::string_view name, std::string_view token) const;

  // Every field, those of the block included (turning the block into plain fields).
  const std::vector<Field>& fields() const {
    Unblock();
    return fields_;
  }
  bool empty() const { return fields_.empty() && block_ == nullptr; }
  // Removes every field; the list keeps its room for the fields of the next message.
  void clear() {
    fields_.clear();
    block_ = nullptr;
  }

  // Starts the header with block, in place of any block before; block must outlive the header
  // and its copies.
  void UseBlock(const HeaderBlock& block) { block_ = &block; }
  // The block, or null; the fields after it.
  const HeaderBlock* block() const { return block_; }
  const std::vector<Field>& own_fields() const { return fields_; }

 private:
  bool BlockHas(std::string_view name) const;
  bool HasOwn(std::string_view name) const;
  void Unblock() const;
  // Appends a field under a name already in canonical form.
  void Push(std::string name, std::string_view value);

  // Mutable so that reading every field can turn the block into fields.
  mutable std::vector<Field> fields_;
  mutable const HeaderBlock* block_ = nullptr;
};

// Fields fixed once, with their wire form ("Name: value\r\n" each), for headers that start the
// same way on every answer.
class HeaderBlock {
 public:
  // The fields, names made canonical; a field whose name or value could break a header line is
  // left out, as the writer would.
  explicit HeaderBlock(std::vector<Header::Field> fields);
  const std::vector<Header::Field>& fields() const { return fields_; }
  std::string_view wire() const { return wire_; }

 private:
  std::vector<Header::Field> fields_;
  std::string wire_;
};

template <typename F>
bool Header::EachValue(std::string_view name, F f) const {
  if (block_ != nullptr) {
    for (const auto& field : block_->fields()) {
      if (base::EqualFoldASCII(field.name, name) && f(std::string_view(field.value))) return true;
    }
  }
  for (const auto& field : fields_) {
    if (base::EqualFoldASCII(field.name, name) && f(std::string_view(field.value))) return true;
  }
  return false;
}

}  // namespace zolmer::http
