/* Everything that libtarvik-misc exports, for C and C++ callers. A program
 * that uses it defines and sets Prog and tarvik_logfd (tarvik/common.h)
 * first, and links with `pkg-config --libs tarvik-misc`. */
#ifndef TARVIK_MISC_H
#define TARVIK_MISC_H

#include <tarvik/common.h>
#include <tarvik/identity.h>
#include <tarvik/session.h>
#include <tarvik/util.h>

#endif
