// The packed trellis format and its traversal, shared by every tier.
//
// An m x k weight matrix at R bits per weight is stored as tile groups: the
// 2 x 2 tiles (32 x 32 weights, 64*R words) of one block of 32 rows and one
// column pair of 32 columns, block by block and, inside a block, in
// increasing column pair. The four tiles of a group are its slots
// (kSlotMap[submi][subki]); its words are split into 32 lanes of 2*R words,
// and lane l carries one 8*R-bit chunk of every slot. A tile's bit stream is
// its 32 chunks, most significant bit first, read circularly; weight i of the
// tile (i = 8*lane + j) has as trellis state the 16 stream bits that start at
// bit R*i.
//
// Everything here sits in an unnamed namespace: this header is compiled into
// units built for different instruction sets, and each must keep its own copy.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zor_cpu {
namespace {

// ------------------------------------------------------- tensor and groups ----

// Columns of the packed tensor [(m/16)*(k/16), 16*R]: its rows hold a tile's
// worth of words each, though no row belongs to a single tile.
constexpr int64_t packed_cols(int R) { return 16 * int64_t(R); }
// *rows = (m/16)*(k/16), the packed tensor's rows; false when that does not
// fit in 64 bits.
static inline bool packed_rows(int64_t m, int64_t k, int64_t* rows) {
  return !__builtin_mul_overflow(m / 16, k / 16, rows);
}
// Words of one tile group.
constexpr int64_t group_word_count(int R) { return 64 * int64_t(R); }

// The first word of the tile group of block p and column pair G of a matrix
// with k columns: groups are stored block by block, and inside a block in
// increasing G.
template <typename Word>
static inline Word* group_words(Word* packed, int64_t k, int R, int64_t p, int64_t G) {
  return packed + group_word_count(R) * (p * (k / 32) + G);
}

struct Geom {
  int64_t tileCountM;   // m / 16
  int64_t tileCountK;   // k / 16
  int64_t u16_per_tile; // 16 * R
  int64_t k_per_block;  // visiting steps every warp index makes in full passes
  int64_t warp_rem;     // the lowest warp indices that make two more steps

  static Geom make(int64_t m, int64_t k, int R) {
    Geom g;
    g.tileCountM = m / 16;
    g.tileCountK = k / 16;
    g.u16_per_tile = packed_cols(R);
    g.k_per_block = 2 * (k / 2048);
    g.warp_rem = (g.tileCountK % 128) / 4;
    return g;
  }
};

// ----------------------------------------------------------- slots, lanes ----

// Slot of the tile in tile row 2p + submi and tile column 2G + subki.
constexpr int kSlotMap[2][2] = {{0, 2}, {1, 3}};
// The tile row (submi) and tile column (subki) of slot c in its group.
constexpr int slot_submi(int c) { return c & 1; }
constexpr int slot_subki(int c) { return c >> 1; }

// Where weight j of lane l lies in its 16 x 16 tile: rows below row l/4 and
// columns right of column 2*(l%4).
struct WeightPlace {
  int row, col;
};
constexpr WeightPlace kWeightPlace[8] = {{0, 0}, {0, 1}, {8, 0}, {8, 1},
                                         {0, 8}, {0, 9}, {8, 8}, {8, 9}};
constexpr int lane_weight_row(int l, int j) { return l / 4 + kWeightPlace[j].row; }
constexpr int lane_weight_col(int l, int j) { return 2 * (l % 4) + kWeightPlace[j].col; }
// The same for weight i = 8*l + j of the tile's stream.
constexpr int tile_weight_row(int i) { return lane_weight_row(i / 8, i % 8); }
constexpr int tile_weight_col(int i) { return lane_weight_col(i / 8, i % 8); }

// A lane's weights by row half (0: its row l/4, 1: eight rows below), in
// increasing column (2*(l%4) + 0, 1, 8, 9): kLaneStates.j[half][q]. The
// products take them in this order.
struct LaneStates {
  int j[2][4];
};
constexpr LaneStates lane_states_by_half() {
  LaneStates order{};
  int taken[2] = {0, 0};
  for (int j = 0; j < 8; ++j) {  // each half's columns grow with j
    const int half = kWeightPlace[j].row / 8;
    order.j[half][taken[half]++] = j;
  }
  return order;
}
constexpr LaneStates kLaneStates = lane_states_by_half();
// Row r of a tile is held by lanes 4*(r%8) .. 4*(r%8) + 3, in row half r/8.
constexpr int row_first_lane(int r) { return 4 * (r % 8); }
constexpr int row_half(int r) { return r / 8; }

static inline uint32_t load_u32(const uint16_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out[c] = chunk(l, c): the 8*R bits of slot c carried by lane l.
template <int R>
static inline void lane_chunks(const uint16_t* buf, int l, uint32_t* out) {
  static_assert(R >= 1 && R <= 4, "R is 1 to 4 bits per weight");
  if constexpr (R == 1) {
    const uint32_t v = load_u32(buf + 2 * l);
    for (int c = 0; c < 4; ++c) out[c] = (v >> (8 * c)) & 0xFFu;
  } else if constexpr (R == 2) {
    for (int c = 0; c < 4; ++c) out[c] = buf[4 * l + c];
  } else if constexpr (R == 3) {
    // A 96-bit lane: 24-bit chunks straddle the 32-bit words.
    const uint32_t a0 = load_u32(buf + 6 * l);
    const uint32_t a1 = load_u32(buf + 6 * l + 2);
    const uint32_t a2 = load_u32(buf + 6 * l + 4);
    out[0] = a0 & 0xFFFFFFu;
    out[1] = (a0 >> 24) | ((a1 & 0xFFFFu) << 8);
    out[2] = (a1 >> 16) | ((a2 & 0xFFu) << 16);
    out[3] = a2 >> 8;
  } else {
    for (int c = 0; c < 4; ++c) out[c] = load_u32(buf + 8 * l + 2 * c);
  }
}

// The 16 stream bits that follow lane l's chunk, given one slot's 32 chunks.
// The stream is circular, so the last lanes continue into the first ones.
template <int R>
static inline uint32_t lane_cont(const uint32_t* chunk, int l) {
  if constexpr (R == 1) {
    return ((chunk[(l + 1) & 31] << 8) & 0xFFFFu) | (chunk[(l + 2) & 31] & 0xFFu);
  } else {
    return chunk[(l + 1) & 31] >> (8 * R - 16);
  }
}

// The low 16 bits of a lane's chunk followed by the 16 stream bits after
// it: every state that reaches past the chunk lies within these 32 bits.
static inline uint32_t lane_tail(uint32_t chunk, uint32_t cont) { return (chunk << 16) | cont; }

// State j of a lane: the 16 stream bits that start R*j bits into its chunk.
// Written on 32 bits so that it vectorises lane-parallel.
template <int R, int J>
static inline uint32_t lane_state(uint32_t chunk, uint32_t tail) {
  constexpr int shift = R * (8 - J);  // from the state's last bit to the tail's end
  if constexpr (shift >= 16) {
    return (chunk >> (shift - 16)) & 0xFFFFu;
  } else {
    return (tail >> shift) & 0xFFFFu;
  }
}

// s[0..7]: the eight trellis states of one lane.
template <int R>
static inline void lane_states(uint32_t chunk, uint32_t cont, uint16_t* s) {
  const uint32_t tail = lane_tail(chunk, cont);
  s[0] = uint16_t(lane_state<R, 0>(chunk, tail));
  s[1] = uint16_t(lane_state<R, 1>(chunk, tail));
  s[2] = uint16_t(lane_state<R, 2>(chunk, tail));
  s[3] = uint16_t(lane_state<R, 3>(chunk, tail));
  s[4] = uint16_t(lane_state<R, 4>(chunk, tail));
  s[5] = uint16_t(lane_state<R, 5>(chunk, tail));
  s[6] = uint16_t(lane_state<R, 6>(chunk, tail));
  s[7] = uint16_t(lane_state<R, 7>(chunk, tail));
}

// states[c][j][l] = state of weight (l, j) of the tile in slot c, for the
// whole group, laid out so that vector tiers load consecutive lanes at once.
template <int R>
static inline void unpack_group_states(const uint16_t* buf, uint32_t states[4][8][32]) {
  uint32_t chunks[4][32];
  for (int l = 0; l < 32; ++l) {
    uint32_t c4[4];
    lane_chunks<R>(buf, l, c4);
    for (int c = 0; c < 4; ++c) chunks[c][l] = c4[c];
  }
  for (int c = 0; c < 4; ++c) {
    const uint32_t* ch = chunks[c];
    uint32_t tail[32];
    for (int l = 0; l < 32; ++l) tail[l] = lane_tail(ch[l], lane_cont<R>(ch, l));
    uint32_t(*st)[32] = states[c];
    for (int l = 0; l < 32; ++l) st[0][l] = lane_state<R, 0>(ch[l], tail[l]);
    for (int l = 0; l < 32; ++l) st[1][l] = lane_state<R, 1>(ch[l], tail[l]);
    for (int l = 0; l < 32; ++l) st[2][l] = lane_state<R, 2>(ch[l], tail[l]);
    for (int l = 0; l < 32; ++l) st[3][l] = lane_state<R, 3>(ch[l], tail[l]);
    for (int l = 0; l < 32; ++l) st[4][l] = lane_state<R, 4>(ch[l], tail[l]);
    for (int l = 0; l < 32; ++l) st[5][l] = lane_state<R, 5>(ch[l], tail[l]);
    for (int l = 0; l < 32; ++l) st[6][l] = lane_state<R, 6>(ch[l], tail[l]);
    for (int l = 0; l < 32; ++l) st[7][l] = lane_state<R, 7>(ch[l], tail[l]);
  }
}

// Calls f with the bit width as a compile-time constant: 1, 2 and 3 select
// theirs, every other value 4 (callers pass only 1 to 4).
template <typename F>
static inline void with_width(int R, F&& f) {
  switch (R) {
    case 1: return f(std::integral_constant<int, 1>{});
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    default: return f(std::integral_constant<int, 4>{});
  }
}

// ------------------------------------------------------- visiting order ----

// Visits the tile groups of block p in the order every tier accumulates in:
// warp index w = 0..31 outer, ki inner, column pair
// G = 64*(ki/2) + 2*w + ki%2 (the last, partial pass of 64 column pairs
// shared by the first warp_rem warp indices). visit(group, k_tile0) gets the
// group's first word and its left tile column 2G.
template <int R, typename Visit>
static inline void for_each_group_in_block(const uint16_t* packed, const Geom& g, int64_t p,
                                           Visit&& visit) {
  const int64_t k = 16 * g.tileCountK;
  for (int64_t w = 0; w < 32; ++w) {
    const int64_t this_warp_k = g.k_per_block + (w < g.warp_rem ? 2 : 0);
    for (int64_t ki = 0; ki < this_warp_k; ++ki) {
      const int64_t G = 64 * (ki / 2) + 2 * w + (ki % 2);
      visit(group_words(packed, k, R, p, G), 2 * G);
    }
  }
}

}  // namespace
}  // namespace zor_cpu
