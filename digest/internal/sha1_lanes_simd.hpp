// SHA-1 with one message per 32-bit lane of a vector register, written once
// for every vector width: a traits type (Avx2Lanes, Avx512Lanes, in the
// variants' own files) supplies the vector operations, the transposing block
// load and the lane count; this file has the rounds.
//
// Each lane runs the plain FIPS 180-4 rounds on its own message, so the
// speed comes from the width alone: the 80 dependent rounds of one block take
// as long as for one message, and every lane finishes a block with them.
//
// The round's sum is written so that the new A waits on one add after the
// rotate of the old A, and on two after f(b, c, d): e + K + W is added first
// (known rounds ahead), then f, and then rotl(a, 5). Both partial sums are
// pinned in a register (an empty asm statement), since GCC otherwise
// re-associates the five-term sum: unpinned, it starts the chain at the
// rotate, which puts four adds between one round's A and the next and costs
// close to half the speed; with only the second pin it adds K to f, one add
// more after f (on AMD Zen 5, whose vector adds and rotates take 2 cycles,
// about 5 % on the 16 lanes).
//
// The new C, rotl(b, 30), is taken before f, so that f may overwrite b:
// computed after, GCC copies b first for the destructive vpternlogd.
//
// Included only by the variants' files, each compiled with its own flags;
// everything here has internal linkage, and no standard library function is
// called, so no code compiled with those flags is shared with other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace filecode::digest {
namespace {

// Blocks ahead of the one being hashed that each lane's prefetch asks for.
inline constexpr std::size_t prefetch_blocks = 8;

// Round t on the five working words, kept in s[] without moving them: at
// round t, A is s[(0 - t) mod 5], B s[(1 - t) mod 5] and so on, and the new A
// is written over E, which the round drops.
template <typename T, int t>
[[gnu::always_inline]] inline void lane_round(typename T::Vec s[5], typename T::Vec w[16]) {
  constexpr int a = (5 - t % 5) % 5;
  constexpr int b = (a + 1) % 5;
  constexpr int c = (a + 2) % 5;
  constexpr int d = (a + 3) % 5;
  constexpr int e = (a + 4) % 5;
  if constexpr (t >= 16) {
    w[t & 15] =
        T::template rotl<1>(T::xor4(w[(t - 3) & 15], w[(t - 8) & 15], w[(t - 14) & 15], w[t & 15]));
  }
  const typename T::Vec next_c = T::template rotl<30>(s[b]);  // C of the next round
  typename T::Vec f;
  if constexpr (t < 20) {
    f = T::choose(s[b], s[c], s[d]);
  } else if constexpr (t >= 40 && t < 60) {
    f = T::majority(s[b], s[c], s[d]);
  } else {
    f = T::parity(s[b], s[c], s[d]);
  }
  // FIPS 180-4, section 4.2.1: one constant per twenty rounds.
  constexpr std::uint32_t k = t < 20   ? 0x5A827999U
                              : t < 40 ? 0x6ED9EBA1U
                              : t < 60 ? 0x8F1BBCDCU
                                       : 0xCA62C1D6U;
  typename T::Vec sum = T::add(s[e], T::add(T::set1(k), w[t & 15]));
  T::pin(sum);
  sum = T::add(sum, f);
  T::pin(sum);
  s[e] = T::add(T::template rotl<5>(s[a]), sum);
  s[b] = next_c;
}

template <typename T, int... t>
[[gnu::always_inline]] inline void lane_rounds(typename T::Vec s[5], typename T::Vec w[16],
                                               std::integer_sequence<int, t...> /*rounds*/) {
  (lane_round<T, t>(s, w), ...);
}

// The multi-stream entry point's body: block_count blocks of each of
// T::lanes messages.
template <typename T>
[[gnu::always_inline]] inline void compress_lanes(std::uint32_t* const states[],
                                                  const std::uint8_t* const blocks[],
                                                  std::size_t block_count) {
  using Vec = typename T::Vec;
  alignas(64) std::uint32_t words[5][T::lanes];
  for (std::size_t lane = 0; lane < T::lanes; ++lane) {
    for (std::size_t i = 0; i < 5; ++i) {
      words[i][lane] = states[lane][i];
    }
  }
  Vec h[5];
  for (std::size_t i = 0; i < 5; ++i) {
    h[i] = T::load(words[i]);
  }
  const std::uint8_t* const* const p = blocks;

  // A message's first blocks are rarely in cache, and the loop below asks
  // only for the block 8 ahead of the one it hashes: without this, blocks 1
  // to 7 of every lane would each wait for memory in turn. Asked for all at
  // once, their misses overlap.
  const std::size_t warm = block_count < prefetch_blocks ? block_count : prefetch_blocks;
  for (std::size_t lane = 0; lane < T::lanes; ++lane) {
    for (std::size_t block = 1; block < warm; ++block) {
      __builtin_prefetch(p[lane] + block * 64);
    }
  }

  for (std::size_t block = 0, offset = 0; block < block_count; ++block, offset += 64) {
    // Buffers laid out one after another often start at the same offset in
    // a 4 KiB page, where the lanes' streams of lines are too many for the
    // hardware prefetchers to follow; asking for a few blocks ahead keeps the
    // loads in L1. A prefetch past a buffer's end is harmless.
    for (std::size_t lane = 0; lane < T::lanes; ++lane) {
      __builtin_prefetch(p[lane] + offset + prefetch_blocks * 64);
    }
    Vec w[16];
    T::load_block(p, offset, w);
    Vec s[5] = {h[0], h[1], h[2], h[3], h[4]};
    lane_rounds<T>(s, w, std::make_integer_sequence<int, 80>{});
    // After 80 rounds (a multiple of 5) A..E are back in s[0..4].
    for (std::size_t i = 0; i < 5; ++i) {
      h[i] = T::add(h[i], s[i]);
    }
  }

  for (std::size_t i = 0; i < 5; ++i) {
    T::store(words[i], h[i]);
  }
  for (std::size_t lane = 0; lane < T::lanes; ++lane) {
    for (std::size_t i = 0; i < 5; ++i) {
      states[lane][i] = words[i][lane];
    }
  }
}

}  // namespace
}  // namespace filecode::digest
