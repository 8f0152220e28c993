/*
 * Renders a fragment's scope as one line of text, in which the three labels stay even when their
 * values are absent.
 */
#include "tessal/measurement/fragment_sink.h"

namespace tessal::measurement {

std::string FragmentScope::ToString() const {
  std::string text = "FragmentScope { Task = ";
  if (task) text += task->ToString();
  text += ", Test = ";
  if (test) text += test->ToString();
  text += ", Phase = ";
  if (phase) text += std::to_string(*phase);
  text += " }";
  return text;
}

}  // namespace tessal::measurement
