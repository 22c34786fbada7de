// A first form of the lanes: one single-stream digest per lane. It keeps the
// interface's promises (independent lanes, bytes read in place until the lane
// is hungry) while the multi-stream variants are written.
#include "digest/sha1_lanes.hpp"

#include <cstring>
#include <iterator>

namespace filecode::digest {

Sha1Lanes::Sha1Lanes() : lane_count_(max_lanes) {}

Sha1Lanes::Sha1Lanes(const Sha1ManyVariant& /*variant*/) : lane_count_(max_lanes) {}

void Sha1Lanes::start(std::size_t lane) {
  stub_[lane] = Sha1();
  ended_[lane] = false;
}

void Sha1Lanes::feed(std::size_t lane, const std::uint8_t* data, std::size_t size) {
  if (size > 0) {
    stub_[lane].update({data, size});
  }
}

bool Sha1Lanes::hungry(std::size_t /*lane*/) const {
  return true;
}

void Sha1Lanes::run() {}

void Sha1Lanes::end(std::size_t lane) {
  sums_[lane] = stub_[lane].finish();
  ended_[lane] = true;
}

Sha1Sum Sha1Lanes::finish(std::size_t lane) {
  if (!ended_[lane]) {
    end(lane);
  }
  return sums_[lane];
}

void Sha1Lanes::drop(std::size_t /*lane*/) {}

namespace {

template <typename Pointer, typename Digest>
void sha1_many_of(std::size_t count, const Pointer* data, const std::size_t sizes[],
                  Digest* digests) {
  for (std::size_t i = 0; i < count; ++i) {
    Sha1 digest;
    if (sizes[i] > 0) {
      digest.update({static_cast<const std::uint8_t*>(data[i]), sizes[i]});
    }
    const Sha1Sum sum = digest.finish();
    std::memcpy(std::data(digests[i]), sum.data(), sum.size());
  }
}

}  // namespace

void sha1_many(std::size_t count, const std::uint8_t* const data[], const std::size_t sizes[],
               Sha1Sum digests[]) {
  sha1_many_of(count, data, sizes, digests);
}

void sha1_many(std::size_t count, const void* const data[], const std::size_t sizes[],
               unsigned char digests[][sha1_digest_size]) {
  sha1_many_of(count, data, sizes, digests);
}

}  // namespace filecode::digest
