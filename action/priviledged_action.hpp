// The request record: one request as the side that builds requests holds it before sending its
// dictionary form to the helper.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "action/character_count.hpp"
#include "action/priviledged_type.hpp"
#include "platform/plist.hpp"
#include "platform/url.hpp"

namespace action {

// The most characters (extended grapheme clusters) of job definition that initWithUrl() takes.
inline constexpr std::size_t kPlistStringCharacterLimit = 16384;

// A request record. Records are shared objects: they are neither copied nor moved, and two
// records are the same only when they are the same object. The object fields share what they
// are given and never copy it. Accessors take no lock; whoever shares a record between threads
// orders the accesses to it.
//
// A subclass overrides the designated initializer by its constructor taking a PriviledgedType;
// a constructor that throws makes the record "yield nothing", and the factories below then
// give null.
class PriviledgedAction {
 public:
  // PriviledgedAction() - The designated initializer: a record of kind `type`, presentError true
  // and the four object fields empty. Throws std::invalid_argument for a value that is none of
  // the four kinds (one that only a cast of an integer can make), so that no record ever holds
  // one.
  explicit PriviledgedAction(PriviledgedType type);

  // A record always has a kind: there is no plain initializer.
  PriviledgedAction() = delete;
  PriviledgedAction(const PriviledgedAction&) = delete;
  PriviledgedAction& operator=(const PriviledgedAction&) = delete;

  virtual ~PriviledgedAction();

  // initWithDeleteURL() - A new record of class R built by R(PriviledgedType::remove), with
  // deleteURL set to `url` (possibly null); null, storing nothing, when that construction
  // throws.
  template <class R = PriviledgedAction>
  [[nodiscard]] static std::shared_ptr<R> initWithDeleteURL(
      std::shared_ptr<const platform::Url> url);

  // initWithUrl() - A new record of class R built by R(PriviledgedType::save), with url set to
  // `url` (possibly null) and plistString set to `plistString` when it holds at most
  // kPlistStringCharacterLimit characters, else (and for a null text) emptied; null, storing
  // nothing, when that construction throws.
  template <class R = PriviledgedAction>
  [[nodiscard]] static std::shared_ptr<R> initWithUrl(
      std::shared_ptr<const platform::Url> url, std::shared_ptr<const std::string> plistString);

  // type() - The kind of action, always one of the four.
  [[nodiscard]] PriviledgedType type() const { return type_; }
  // setType() - Sets the kind; throws std::invalid_argument, changing nothing, for a value that
  // is none of the four kinds.
  void setType(PriviledgedType type);

  // presentError() - The flag written under "presentError".
  [[nodiscard]] bool presentError() const { return presentError_; }
  // setPresentError() - Sets the flag; any non-zero argument converts to true.
  void setPresentError(bool presentError) { presentError_ = presentError; }

  // url() - The job file to write, shared; stays valid for the caller whatever the record does.
  [[nodiscard]] std::shared_ptr<const platform::Url> url() const { return url_; }
  // setUrl() - Shares `url` (possibly null) and gives up the previous one afterwards.
  void setUrl(std::shared_ptr<const platform::Url> url) { url_.swap(url); }

  // deleteURL() - The job file to remove, shared.
  [[nodiscard]] std::shared_ptr<const platform::Url> deleteURL() const { return deleteURL_; }
  // setDeleteURL() - Shares `url` (possibly null) and gives up the previous one afterwards.
  void setDeleteURL(std::shared_ptr<const platform::Url> url) { deleteURL_.swap(url); }

  // testURL() - A further location, written under "testPath", shared.
  [[nodiscard]] std::shared_ptr<const platform::Url> testURL() const { return testURL_; }
  // setTestURL() - Shares `url` (possibly null) and gives up the previous one afterwards.
  void setTestURL(std::shared_ptr<const platform::Url> url) { testURL_.swap(url); }

  // plistString() - The job definition, shared with whoever set it: a later change that they
  // make to the text shows here.
  [[nodiscard]] std::shared_ptr<const std::string> plistString() const { return plistString_; }
  // setPlistString() - Shares `text` (possibly null), whatever its length, and gives up the
  // previous one afterwards.
  void setPlistString(std::shared_ptr<const std::string> text) { plistString_.swap(text); }

  // secureDictionary() - A new action dictionary of the record's fields as they are now: "type"
  // and "presentError" always, the path of each URL that is set and has one, and the job
  // definition when set.
  [[nodiscard]] plist::Dictionary secureDictionary() const;

 private:
  // Builds a record of class R, or null when its constructor throws.
  template <class R>
  static std::shared_ptr<R> make(PriviledgedType type);

  // Declaration order is also the order in which the destructor gives the objects up.
  PriviledgedType type_;
  bool presentError_ = true;
  std::shared_ptr<const platform::Url> url_;
  std::shared_ptr<const platform::Url> deleteURL_;
  std::shared_ptr<const platform::Url> testURL_;
  std::shared_ptr<const std::string> plistString_;
};

template <class R>
std::shared_ptr<R> PriviledgedAction::make(PriviledgedType type) {
  static_assert(std::is_base_of_v<PriviledgedAction, R>, "R must be a PriviledgedAction");
  static_assert(std::is_constructible_v<R, PriviledgedType>,
                "R must be constructible from a PriviledgedType");
  try {
    return std::make_shared<R>(type);
  } catch (...) {
    // A constructor that throws is a designated initializer that yields nothing.
    return nullptr;
  }
}

template <class R>
std::shared_ptr<R> PriviledgedAction::initWithDeleteURL(std::shared_ptr<const platform::Url> url) {
  std::shared_ptr<R> record = make<R>(PriviledgedType::remove);
  if (record == nullptr) return nullptr;
  record->PriviledgedAction::setDeleteURL(std::move(url));
  return record;
}

template <class R>
std::shared_ptr<R> PriviledgedAction::initWithUrl(std::shared_ptr<const platform::Url> url,
                                                  std::shared_ptr<const std::string> plistString) {
  std::shared_ptr<R> record = make<R>(PriviledgedType::save);
  if (record == nullptr) return nullptr;
  record->PriviledgedAction::setUrl(std::move(url));
  // The whole text is counted, so that no text over the limit gets through. What a subclass's
  // constructor put in the field is replaced either way.
  if (plistString != nullptr && characterCount(*plistString) <= kPlistStringCharacterLimit) {
    record->PriviledgedAction::setPlistString(std::move(plistString));
  } else {
    record->PriviledgedAction::setPlistString(nullptr);
  }
  return record;
}

}  // namespace action
