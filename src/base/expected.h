#pragma once

#include <string>
#include <utility>
#include <variant>

namespace bolk {

// A value or the text of the failure that prevented it. Failure texts travel to the page
// unchanged, so they are carried as plain strings rather than error codes.
template <class T>
class Expected {
  public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static Expected failure(std::string text) { return Expected(Fail{std::move(text)}); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_).text; }

  private:
    struct Fail {
        std::string text;
    };
    explicit Expected(Fail f) : v_(std::in_place_index<1>, std::move(f)) {}
    std::variant<T, Fail> v_;
};

}  // namespace bolk
