#pragma once
// The back end's user-facing texts, for the interface: each text the window
// may show, as its pattern ("{name}" where a value goes in), listed by the
// library that words it. The build writes them as JSON beside the command
// list (user_texts_tool.cpp); the interface's tests fail for a text without
// a translation and for a translation of no text.
//
// A pattern is made by the text's own constant or function, called with
// "{name}" for each value, so a reworded text changes the export. A text of
// one OS only is listed when this build has it; a part that names the
// system's own facility is taken into a value ("{detail}").

#include <string>
#include <string_view>
#include <vector>

namespace tovra::app::user_texts {

struct UserText {
  std::string_view area;
  std::string pattern;
};

class TextList {
 public:
  explicit TextList(std::string_view area) : area_(area) {}
  void add(std::string_view pattern) { texts_.push_back({area_, std::string(pattern)}); }
  // A text a function makes from numbers: its value `sample` (which the text
  // holds once) becomes "{name}".
  void add_number(std::string text, std::string_view sample, std::string_view name);
  std::vector<UserText>& texts() { return texts_; }

 private:
  std::string_view area_;
  std::vector<UserText> texts_;
};

void state_texts(TextList& list);
void shell_texts(TextList& list);

}  // namespace tovra::app::user_texts
