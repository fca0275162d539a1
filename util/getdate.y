/* The grammar of free-form dates. Its actions only record what the text
 * said; get_date turns the recorded fields into an instant. */

%code top {
// The exported parser names (gd_parse, gd_char, gd_lval, gd_nerrs) take C
// linkage from their declarations in the public header, seen first.
#include "tarvik/util.h"
}

%code {
#include "util/getdate_internal.hpp"

namespace {
tarvik::date::Fields &f = tarvik::date::fields;
using tarvik::date::negated;
using tarvik::date::product;
using tarvik::date::sum;

void set_time(int32_t hour, int32_t minutes, int32_t seconds, int32_t meridian) {
    f.hour = hour;
    f.minutes = minutes;
    f.seconds = seconds;
    f.meridian = meridian;
}
}  // namespace
}

%define api.prefix {gd_}
%define api.value.type {int}

/* Where an item could end before the next token or go on with it, it goes
 * on (bison's shift). That is every known conflict: a number followed by a
 * month or weekday name, a unit or a signed number (9); a number or signed
 * number after "17 june" taken as its year (2); a signed number after a time
 * taken as its zone (2). A change that adds one fails the build. */
%expect 13

%token AGO 258
%token DAY_NAME 259
%token DAY_UNIT 260
%token DST_ZONE 261
%token DST 262
%token HOUR_UNIT 263
%token WORD 264
%token MERIDIAN 265
%token MINUTE_UNIT 266
%token MONTH_NAME 267
%token MONTH_UNIT 268
%token SEC_UNIT 269
%token SIGNED_NUMBER 270
%token UNSIGNED_NUMBER 271
%token YEAR_UNIT 272
%token ZONE 273

%%

input:
    %empty
  | input item
  ;

item:
    clock_time    { f.have_time = sum(f.have_time, 1); }
  | zone          { f.have_zone = sum(f.have_zone, 1); }
  | calendar_date { f.have_date = sum(f.have_date, 1); }
  | weekday       { f.have_day = sum(f.have_day, 1); }
  | relative      { f.have_rel = sum(f.have_rel, 1); }
  | bare_number
  ;

clock_time:
    UNSIGNED_NUMBER MERIDIAN
      { set_time($1, 0, 0, $2); }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER optional_meridian
      { set_time($1, $3, 0, $4); }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER SIGNED_NUMBER
      {
          set_time($1, $3, 0, tarvik::date::kClock24);
          tarvik::date::set_numeric_zone($4);
          f.have_zone = sum(f.have_zone, 1);
      }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER ':' UNSIGNED_NUMBER optional_meridian
      { set_time($1, $3, $5, $6); }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER ':' UNSIGNED_NUMBER SIGNED_NUMBER
      {
          set_time($1, $3, $5, tarvik::date::kClock24);
          tarvik::date::set_numeric_zone($6);
          f.have_zone = sum(f.have_zone, 1);
      }
  ;

zone:
    ZONE          { f.timezone = $1; }
  | DST_ZONE      { f.timezone = sum($1, -60); }
  | ZONE DST      { f.timezone = sum($1, -60); }
  ;

weekday:
    DAY_NAME                  { f.day_ordinal = 1; f.day_number = $1; }
  | DAY_NAME ','              { f.day_ordinal = 1; f.day_number = $1; }
  | UNSIGNED_NUMBER DAY_NAME  { f.day_ordinal = $1; f.day_number = $2; }
  ;

calendar_date:
    UNSIGNED_NUMBER '/' UNSIGNED_NUMBER
      { f.month = $1; f.day = $3; }
  | UNSIGNED_NUMBER '/' UNSIGNED_NUMBER '/' UNSIGNED_NUMBER
      {
          // A four-digit first field is the year of 1992/06/17.
          if ($1 >= 1000) {
              f.year = $1; f.month = $3; f.day = $5;
          } else {
              f.month = $1; f.day = $3; f.year = $5;
          }
      }
  | UNSIGNED_NUMBER SIGNED_NUMBER SIGNED_NUMBER
      { f.year = $1; f.month = negated($2); f.day = negated($3); }
  | UNSIGNED_NUMBER MONTH_NAME SIGNED_NUMBER
      { f.day = $1; f.month = $2; f.year = negated($3); }
  | MONTH_NAME UNSIGNED_NUMBER
      { f.month = $1; f.day = $2; }
  | MONTH_NAME UNSIGNED_NUMBER ',' UNSIGNED_NUMBER
      { f.month = $1; f.day = $2; f.year = $4; }
  | UNSIGNED_NUMBER MONTH_NAME
      { f.day = $1; f.month = $2; }
  | UNSIGNED_NUMBER MONTH_NAME UNSIGNED_NUMBER
      { f.day = $1; f.month = $2; f.year = $3; }
  ;

relative:
    relative_unit AGO { tarvik::date::negate_relative(); }
  | relative_unit
  ;

relative_unit:
    UNSIGNED_NUMBER YEAR_UNIT   { f.rel_years = sum(f.rel_years, product($1, $2)); }
  | SIGNED_NUMBER YEAR_UNIT     { f.rel_years = sum(f.rel_years, product($1, $2)); }
  | YEAR_UNIT                   { f.rel_years = sum(f.rel_years, $1); }
  | UNSIGNED_NUMBER MONTH_UNIT  { f.rel_months = sum(f.rel_months, product($1, $2)); }
  | SIGNED_NUMBER MONTH_UNIT    { f.rel_months = sum(f.rel_months, product($1, $2)); }
  | MONTH_UNIT                  { f.rel_months = sum(f.rel_months, $1); }
  | UNSIGNED_NUMBER DAY_UNIT    { f.rel_days = sum(f.rel_days, product($1, $2)); }
  | SIGNED_NUMBER DAY_UNIT      { f.rel_days = sum(f.rel_days, product($1, $2)); }
  | DAY_UNIT                    { f.rel_days = sum(f.rel_days, $1); }
  | UNSIGNED_NUMBER HOUR_UNIT   { f.rel_hours = sum(f.rel_hours, product($1, $2)); }
  | SIGNED_NUMBER HOUR_UNIT     { f.rel_hours = sum(f.rel_hours, product($1, $2)); }
  | HOUR_UNIT                   { f.rel_hours = sum(f.rel_hours, $1); }
  | UNSIGNED_NUMBER MINUTE_UNIT { f.rel_minutes = sum(f.rel_minutes, product($1, $2)); }
  | SIGNED_NUMBER MINUTE_UNIT   { f.rel_minutes = sum(f.rel_minutes, product($1, $2)); }
  | MINUTE_UNIT                 { f.rel_minutes = sum(f.rel_minutes, $1); }
  | UNSIGNED_NUMBER SEC_UNIT    { f.rel_seconds = sum(f.rel_seconds, product($1, $2)); }
  | SIGNED_NUMBER SEC_UNIT      { f.rel_seconds = sum(f.rel_seconds, product($1, $2)); }
  | SEC_UNIT                    { f.rel_seconds = sum(f.rel_seconds, $1); }
  ;

bare_number:
    UNSIGNED_NUMBER { tarvik::date::take_bare_number($1); }
  ;

optional_meridian:
    %empty   { $$ = tarvik::date::kClock24; }
  | MERIDIAN { $$ = $1; }
  ;

%%

// Callers see -1 from get_date; a message here would only repeat that.
void gd_error(const char *) {}
