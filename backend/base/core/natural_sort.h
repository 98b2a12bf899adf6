#pragma once
// Natural order of names: runs of decimal digits compare by their value, with or without
// leading zeros ("frame_9" < "frame_10" < "frame_100"); other text compares without
// regard to ASCII case, then exactly, so the order is total and stable.
#include <string>
#include <string_view>
#include <vector>

namespace tsy::natural_sort {

bool natural_less(std::string_view a, std::string_view b);

// A new list in natural order.
std::vector<std::string> natsorted(std::vector<std::string> names);

}  // namespace tsy::natural_sort
