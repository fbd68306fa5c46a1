#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// Where report writers put their text. A sink may fail (a closed pipe, a full buffer); writers stop at
// the first failure and pass it on.
class TextSink {
 public:
  virtual ~TextSink() = default;
  // Returns false when the text could not be taken.
  [[nodiscard]] virtual bool write(std::string_view text) = 0;
};

class StringSink final : public TextSink {
 public:
  [[nodiscard]] bool write(std::string_view text) override {
    text_.append(text);
    return true;
  }
  const std::string& str() const& { return text_; }
  std::string str() && { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace tessaly
