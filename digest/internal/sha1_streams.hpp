// SHA-1 on instructions that run four rounds at a time (the x86 SHA
// extensions, the ARMv8 SHA1 instructions), written once for any number of
// messages hashed side by side: a traits type (ShaniStreams, Armv8Streams, in
// the rounds headers beside this one) supplies one stream's registers and its
// four-round group; this file has the order of the groups and the blocks.
//
// The 20 four-round groups of a block form one dependency chain; the message
// schedule and the next E run beside it, so one stream is bound by the
// latency of the round instruction. The streams' chains are independent:
// they are interleaved group by group, so that each added stream fills cycles
// one chain leaves idle. The state stays in registers from the first block to
// the last and only touches memory at the ends of the call. The one-message
// compression is the same body with one stream.
//
// Included only by the rounds headers, whose files are compiled with their
// own flags; everything here has internal linkage and no standard library
// function is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "digest/sha1.hpp"

namespace filecode::digest {
namespace {

// One group of every stream, then the next group.
template <typename T, std::size_t streams, int group, std::size_t... s>
[[gnu::always_inline]] inline void four_rounds_each(typename T::Stream (&r)[streams],
                                                    std::index_sequence<s...> /*streams*/) {
  (T::template four_rounds<group>(r[s]), ...);
}

template <typename T, std::size_t streams, int... group>
[[gnu::always_inline]] inline void eighty_rounds(typename T::Stream (&r)[streams],
                                                 std::integer_sequence<int, group...> /*groups*/) {
  (four_rounds_each<T, streams, group>(r, std::make_index_sequence<streams>{}), ...);
}

// The entry points' body: block_count blocks of each of `streams` messages;
// states[s] is A,B,C,D,E in memory order.
template <typename T, std::size_t streams>
[[gnu::always_inline]] inline void compress_streams(std::uint32_t* const states[],
                                                    const std::uint8_t* const blocks[],
                                                    std::size_t block_count) {
  typename T::Stream r[streams] = {};
  for (std::size_t s = 0; s < streams; ++s) {
    T::load(r[s], states[s]);
    r[s].block = blocks[s];
  }

  for (std::size_t block = 0; block < block_count; ++block) {
    typename T::Start start[streams];
    for (std::size_t s = 0; s < streams; ++s) {
      start[s] = T::start(r[s]);
    }
    eighty_rounds<T, streams>(r, std::make_integer_sequence<int, 20>{});
    for (std::size_t s = 0; s < streams; ++s) {
      T::add_start(r[s], start[s]);
      r[s].block += sha1_block_size;
    }
  }

  for (std::size_t s = 0; s < streams; ++s) {
    T::store(r[s], states[s]);
  }
}

}  // namespace
}  // namespace filecode::digest
