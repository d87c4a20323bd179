// Reading the log: the scanner that cuts the input into tokens, the parse
// of tokens into operations, and the one-thread reading of a whole log a
// piece at a time; and the parse of one block of the input held in memory,
// which the block reader runs on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log/oplog.h"

namespace ct {

constexpr size_t SHOWN = 32;  // bytes of a token quoted in a message
constexpr size_t BLOCKPAD = 64;  // bytes past a block in memory that its parse may read

// Whitespace: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool blank(unsigned char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }

// The line feeds in [p, e).
uint64_t feeds(const char* p, const char* e);

// Reads the whole log into ss from the inputs in order, as one stream of
// bytes: a token or an operation may run on from one input into the next. A
// log is whitespace-separated integers: a kind, then a position and a weight
// for an add or a target for a query; the last operation may be cut short,
// its missing fields then being zero. Returns the first fault, in which case
// ss holds a partial log and must not be used.
std::optional<logerror> readlog(std::span<source* const> ins, oplog& ss);

// The same into to, a chunk of operations at a time: a turn of to follows
// each chunk.
std::optional<logerror> readlog(std::span<source* const> ins, opsink& to);

// An operation whose fields run on past the end of a block of the input:
// its fields so far and how many are still to come.
struct pending {
  op o;
  int need = 0;
  bool open = false;
};

// Bytes of one input, in memory.
struct stretch {
  size_t input;  // its index among the inputs
  const char* bytes;
  size_t size;
};

// A block of the input in memory: its stretches in order (no two of one
// input side by side), and the read error (an errno) that ended the input
// right after it, if one did.
struct blocktext {
  std::span<const stretch> parts;
  int fails = 0;
};

// What a parse of a block of one input learns of where its operations
// start, so that the block's log can be had without parsing it again where
// its first operation began in the block before. The parse from the
// block's start records where each of its operations starts; a parse that
// skips the block's first one or two tokens (the fields of an operation
// the block before left open) keeps the values of those tokens and parses
// on until an operation of its starts where one of the first parse's does,
// from where the two logs are the same.
struct realign {
  std::vector<uint32_t>* record = nullptr;      // the parse from the start: each operation's first byte
  const std::vector<uint32_t>* join = nullptr;  // a parse that skips: the starts to meet
  unsigned skip = 0;                             // the tokens it skips first
  size_t joined = SIZE_MAX;                      // out: the index in *join where it met them; SIZE_MAX: never
  struct lead {
    bool ok = false, huge = false, neg = false;
    uint64_t mag = 0;
  };
  lead leads[2];       // out: the tokens skipped
  unsigned led = 0;    // and how many there were
};

// Fills the fields p still needs from the first of leads, as a parse of
// the tokens they are would; false where one is no value of its field.
bool fill(pending& p, const realign::lead* leads, unsigned n);

// Parses b, which begins at a token's start or a blank, as readlog would,
// into ss, reading its bytes where they lie: each stretch must be followed
// in memory by BLOCKPAD bytes that may be read, b's or not. An operation cut
// short at its end is left in p, and p on entry may hold one that the block
// before left. A fault's line and column count from the block's first byte
// within its stretch (the first stretch may begin inside a line, whose
// bytes before it are the caller's to add on the fault's first line), and
// its input is the index of the stretch, not of the input.
// With r, the parse records or meets operations' starts as r says; b then
// has one stretch.
std::optional<logerror> parseblock(const blocktext& b, std::span<source* const> ins, oplog& ss, pending& p,
                                   realign* r = nullptr);

// Parses the bytes of in, which begin at a token's start or a blank, as
// parseblock parses a block of them, reading them a piece at a time into
// buf, whose last BLOCKPAD bytes the parse's loads may touch. Once the
// parse has read them all: lines, the line feeds among them, and tail, the
// bytes after the last (all of them where there is none).
std::optional<logerror> parsesource(source& in, std::span<char> buf, oplog& ss, pending& p, uint64_t& lines, uint64_t& tail,
                                    realign* r = nullptr);

// A token too long for a block, taken as its bytes arrive (none of them a
// blank) until its fault is decided, and a short token that reads the
// same: the same first SHOWN bytes, longer than SHOWN, and the same stray
// byte or value.
class longtoken {
 public:
  void take(const char* p, size_t n);
  size_t size() const { return len_; }
  // True once more than SHOWN bytes have come and a stray byte or more
  // digits than 64 bits hold: the rest cannot change what a message says
  // of it, and is not taken.
  bool decided() const { return len_ > SHOWN && (stray_ || huge_); }
  std::string standin() const;  // requires size() > SHOWN

 private:
  std::string head_;  // the first SHOWN bytes
  size_t len_ = 0;
  bool sign_ = false;
  uint64_t mag_ = 0;  // the digits after the sign, as the scanner takes them
  unsigned count_ = 0;
  bool huge_ = false, stray_ = false;
};

}  // namespace ct
