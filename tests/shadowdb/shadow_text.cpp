/*
 * Joins two strings and seven numbers with bars; the cast to long lets the flag share the loop and
 * prints ~0UL as -1.
 */
#include "tests/shadowdb/shadow_text.hpp"

std::string shadow_text(const spwd *record) {
    if (record == nullptr) return "null";
    std::string text = std::string(record->sp_namp) + "|" + record->sp_pwdp;
    for (long value : {record->sp_lstchg, record->sp_min, record->sp_max, record->sp_warn,
                       record->sp_inact, record->sp_expire, static_cast<long>(record->sp_flag)})
        text.append("|").append(std::to_string(value));
    return text;
}
