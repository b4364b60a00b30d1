// Trellis states to packed words and back. The unpacking side is the kernels'
// own state extraction (unpack_group_states); packing writes each tile's
// stream from the top R bits of its states and is checked by that same
// extraction, so whatever it accepts decodes in every tier as given.
#include "kernels/zor_trellis_pack.h"

#include "kernels/zor_trellis_layout.h"

namespace zor_cpu {
namespace {

// Matrix offset of weight (l, j) of the tile in slot c of a group whose
// top-left weight is at (row0, col0) of a matrix with k columns.
inline int64_t weight_offset(int c, int l, int j, int64_t row0, int64_t col0, int64_t k) {
  const int64_t row = row0 + 16 * slot_submi(c) + lane_weight_row(l, j);
  const int64_t col = col0 + 16 * slot_subki(c) + lane_weight_col(l, j);
  return row * k + col;
}

template <int R>
void unpack_group(const uint16_t* buf, int32_t* states, int64_t k, int64_t row0, int64_t col0) {
  uint32_t st[4][8][32];
  unpack_group_states<R>(buf, st);
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      for (int j = 0; j < 8; ++j) states[weight_offset(c, l, j, row0, col0, k)] = int32_t(st[c][j][l]);
    }
  }
}

// Returns the smallest offset whose state does not come back, or -1.
template <int R>
int64_t pack_group(const int32_t* states, uint16_t* buf, int64_t k, int64_t row0, int64_t col0,
                   int32_t* stream_state) {
  // Stream bits R*i .. R*i+R-1 of a tile are the top R bits of state i, so
  // lane l's chunk is the top bits of its eight states, the first highest.
  uint32_t chunk[4][32];
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      uint32_t ch = 0;
      for (int j = 0; j < 8; ++j) {
        const uint32_t s = uint32_t(states[weight_offset(c, l, j, row0, col0, k)]) & 0xFFFFu;
        ch = (ch << R) | (s >> (16 - R));
      }
      chunk[c][l] = ch;
    }
  }
  // A lane's 2*R words are one little-endian integer holding the chunks of
  // slots 0..3 from its low end, 8*R bits each.
  for (int l = 0; l < 32; ++l) {
    unsigned __int128 v = 0;
    for (int c = 0; c < 4; ++c) v |= static_cast<unsigned __int128>(chunk[c][l]) << (8 * R * c);
    for (int w = 0; w < 2 * R; ++w) buf[2 * R * l + w] = uint16_t(v >> (16 * w));
  }

  uint32_t st[4][8][32];
  unpack_group_states<R>(buf, st);
  int64_t bad = -1;
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      for (int j = 0; j < 8; ++j) {
        const int64_t off = weight_offset(c, l, j, row0, col0, k);
        if (uint32_t(states[off]) != st[c][j][l] && (bad < 0 || off < bad)) {
          bad = off;
          *stream_state = int32_t(st[c][j][l]);
        }
      }
    }
  }
  return bad;
}

}  // namespace

void unpack_trellis_states(const uint16_t* packed, int32_t* states, int64_t k, int R,
                           int64_t p_begin, int64_t p_end) {
  const int64_t pairs = k / 32;
  with_width(R, [&](auto width) {
    constexpr int kR = decltype(width)::value;
    for (int64_t p = p_begin; p < p_end; ++p) {
      for (int64_t G = 0; G < pairs; ++G) {
        unpack_group<kR>(group_words(packed, k, kR, p, G), states, k, 32 * p, 32 * G);
      }
    }
  });
}

int64_t pack_trellis_states(const int32_t* states, uint16_t* packed, int64_t k, int R,
                            int64_t p_begin, int64_t p_end, int32_t* stream_state) {
  const int64_t pairs = k / 32;
  int64_t bad = -1;
  with_width(R, [&](auto width) {
    constexpr int kR = decltype(width)::value;
    for (int64_t p = p_begin; p < p_end; ++p) {
      for (int64_t G = 0; G < pairs; ++G) {
        int32_t got = 0;
        const int64_t b =
            pack_group<kR>(states, group_words(packed, k, kR, p, G), k, 32 * p, 32 * G, &got);
        if (b >= 0 && (bad < 0 || b < bad)) {
          bad = b;
          *stream_state = got;
        }
      }
    }
  });
  return bad;
}

}  // namespace zor_cpu
