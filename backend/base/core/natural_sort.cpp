/*
 * Walks two names side by side, taking digit runs as numbers and other characters with ASCII case
 * folded, and falls back to the exact text only to break ties.
 */
#include "backend/base/core/natural_sort.h"

#include <algorithm>

namespace tsy::natural_sort {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Three-way comparison; ties of value (leading zeros) and of case are left to the caller.
int compare_folded(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            // Leading zeros are skipped but the last digit is kept, so "000" is compared as "0".
            std::size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            std::size_t la = ie - is, lb = je - js;
            // With the zeros gone the longer run is the larger number, and runs of equal length
            // order as text, so no number can overflow: "9" against "010" is length 1 against 2.
            if (la != lb) return la < lb ? -1 : 1;
            if (int c = a.substr(is, la).compare(b.substr(js, lb)); c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        char ca = lower(a[i]), cb = lower(b[j]);
        if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is used up here; the one with text left sorts later, so "a" comes before "a1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
    if (int c = compare_folded(a, b); c != 0) return c < 0;
    return a < b;
}

std::vector<std::string> natsorted(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    return names;
}

}  // namespace tsy::natural_sort
