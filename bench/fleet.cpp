// fleet: makes a fleet of fingerprints (memhold-ksm-fingerprint(5)) of
// generated VMs, and counts exactly what a group of them saves.
//
//   fleet write DIR [parameters]      one fingerprint a host: DIR/host-NNNN
//   fleet saving [parameters] VM...   the pages that the VMs named save
//                                     together, counted over every page
//
// Parameters: --hosts H (2), --vms N a host (2), --images I (2), --gib G
// (4, or "1-4" for each VM its own), --host-gib M (13), --image-share S
// (0.3), --zero-share Z (0.05), --seed X (1), --random-images (else VM j of
// each host runs image j mod I), --quick.
//
// A VM's pages: first the image's pages (the same contents in every VM of
// the image), then zero pages, then pages of its own. Each page is its
// 64-bit hash, made by mixing what it holds (image and index, or VM and
// index). Every page is hashed and sampled as a host would; with --quick,
// a VM's own pages are not: the sample gets as many hashes drawn at random
// in the sampled range as hashing would keep on average, which is how such
// pages fall (the bench's fleets of 32,000 VMs).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "fingerprint.hpp"

namespace {

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}
std::uint64_t page_hash(std::uint64_t kind, std::uint64_t owner, std::uint64_t index) {
  return mix(mix(mix(kind) ^ owner) ^ index);
}
const std::uint64_t zero_page = page_hash(0, 0, 0);

struct parameters {
  unsigned hosts = 2, vms = 2, images = 2;
  double gib_low = 4, gib_high = 4, host_gib = 13, image_share = 0.3, zero_share = 0.05;
  std::uint64_t seed = 1;
  bool random_images = false, quick = false;
};

struct vm_shape {
  std::string name;
  std::uint64_t id, image, pages, image_pages, zero_pages;
};

std::string host_name(unsigned h) {
  char text[32];
  std::snprintf(text, sizeof text, "host-%04u", h);
  return text;
}

std::vector<vm_shape> shapes(const parameters &p, unsigned h) {
  std::vector<vm_shape> out;
  for (unsigned j = 0; j < p.vms; ++j) {
    const std::uint64_t id = std::uint64_t(h) * 100000 + j + 1;
    const std::uint64_t r = mix(p.seed ^ mix(id));
    const double gib = p.gib_low + double(r % 1024) / 1023.0 * (p.gib_high - p.gib_low);
    const std::uint64_t pages = std::uint64_t(std::llround(gib * 262144));
    const std::uint64_t image = p.random_images ? mix(r) % p.images : j % p.images;
    const auto image_pages = std::uint64_t(double(pages) * p.image_share);
    const auto zero_pages = std::uint64_t(double(pages) * p.zero_share);
    out.push_back({host_name(h) + "-vm" + std::to_string(j) + "-image" + std::to_string(image), id,
                   image, pages, image_pages, zero_pages});
  }
  return out;
}

// Calls `each(hash)` for every page of the VM; with `quick`, the VM's own
// pages only as far as the sample keeps them.
template <typename F>
void pages_of(const parameters &p, const vm_shape &v, bool image, bool quick, unsigned bits,
              F each) {
  for (std::uint64_t i = 0; image && i < v.image_pages; ++i)
    each(page_hash(1, v.image + p.seed * 1000, i));
  for (std::uint64_t i = 0; i < v.zero_pages; ++i)
    each(zero_page);
  const std::uint64_t own = v.pages - v.image_pages - v.zero_pages;
  if (!quick) {
    for (std::uint64_t i = 0; i < own; ++i)
      each(page_hash(2, v.id + p.seed * 1000000000, i));
    return;
  }
  const std::uint64_t kept = std::uint64_t(std::llround(std::ldexp(double(own), -int(bits))));
  for (std::uint64_t i = 0; i < kept; ++i)
    each(page_hash(2, v.id + p.seed * 1000000000, i) >> bits);
}

// The images' sampled pages, made once for all their VMs.
struct image_sample {
  std::uint64_t scanned = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;  // (index, hash)
};
std::map<std::uint64_t, image_sample> image_samples;

fingerprint::vm fingerprint_of(const parameters &p, const vm_shape &v) {
  fingerprint::vm out;
  out.name = v.name;
  out.owner = "libvirt-qemu";
  out.libvirt = v.name;
  out.pages = v.pages;
  out.guest_bytes = v.pages * 4096;
  const unsigned bits = fingerprint::default_sample_bits;
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  const auto keep = [&](std::uint64_t hash) {
    if (fingerprint::sampled(hash, bits))
      ++counts[hash];
  };
  // The image's pages are a prefix of the image: sampled once, the longest.
  auto &image = image_samples[v.image];
  const std::uint64_t key = v.image + p.seed * 1000;
  for (; image.scanned < v.image_pages; ++image.scanned)
    if (const std::uint64_t h = page_hash(1, key, image.scanned); fingerprint::sampled(h, bits))
      image.kept.push_back({image.scanned, h});
  for (const auto &[index, hash] : image.kept)
    if (index < v.image_pages)
      ++counts[hash];
  pages_of(p, v, false, p.quick, bits, [&](std::uint64_t hash) {
    if (hash == zero_page)
      ++counts[hash];
    else
      keep(hash);
  });
  for (const auto &[hash, count] : counts)
    if (fingerprint::sampled(hash, bits) || count >= fingerprint::default_heavy)
      out.sample.push_back({hash, count});
  std::sort(
      out.sample.begin(), out.sample.end(),
      [](const fingerprint::entry &a, const fingerprint::entry &b) { return a.hash < b.hash; });
  return out;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: fleet write DIR [parameters] | fleet saving [parameters] VM...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    usage();
  const std::string mode = argv[1];
  parameters p;
  std::string dir;
  std::vector<std::string> named;
  int i = 2;
  if (mode == "write") {
    if (argc < 3)
      usage();
    dir = argv[i++];
  } else if (mode != "saving") {
    usage();
  }
  for (; i < argc; ++i) {
    const std::string o = argv[i];
    const auto value = [&] {
      if (i + 1 >= argc)
        usage();
      return std::string(argv[++i]);
    };
    if (o == "--hosts")
      p.hosts = unsigned(std::stoul(value()));
    else if (o == "--vms")
      p.vms = unsigned(std::stoul(value()));
    else if (o == "--images")
      p.images = unsigned(std::stoul(value()));
    else if (o == "--gib") {
      const std::string v = value();
      const std::size_t dash = v.find('-');
      p.gib_low = std::stod(v.substr(0, dash));
      p.gib_high = dash == std::string::npos ? p.gib_low : std::stod(v.substr(dash + 1));
    } else if (o == "--host-gib")
      p.host_gib = std::stod(value());
    else if (o == "--image-share")
      p.image_share = std::stod(value());
    else if (o == "--zero-share")
      p.zero_share = std::stod(value());
    else if (o == "--seed")
      p.seed = std::stoull(value());
    else if (o == "--random-images")
      p.random_images = true;
    else if (o == "--quick")
      p.quick = true;
    else if (mode == "saving" && o.rfind("--", 0) != 0)
      named.push_back(o);
    else
      usage();
  }

  if (mode == "write") {
    for (unsigned h = 0; h < p.hosts; ++h) {
      fingerprint::host out;
      out.name = host_name(h);
      out.memory = std::uint64_t(p.host_gib * double(1ULL << 30));
      for (const vm_shape &v : shapes(p, h))
        out.vms.push_back(fingerprint_of(p, v));
      if (const std::string error = fingerprint::write(dir + "/" + out.name, out); !error.empty()) {
        std::fprintf(stderr, "fleet: %s\n", error.c_str());
        return 1;
      }
    }
    return 0;
  }
  // Every page of the VMs named, counted.
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  std::size_t found = 0;
  for (unsigned h = 0; h < p.hosts; ++h)
    for (const vm_shape &v : shapes(p, h))
      if (std::find(named.begin(), named.end(), v.name) != named.end()) {
        ++found;
        pages_of(p, v, true, false, 0, [&](std::uint64_t hash) { ++counts[hash]; });
      }
  if (found != named.size()) {
    std::fprintf(stderr, "fleet: %zu of the VMs named are not in the fleet\n",
                 named.size() - found);
    return 1;
  }
  std::uint64_t saving = 0;
  for (const auto &[hash, count] : counts)
    saving += fingerprint::saved(count, 256);
  std::printf("%llu\n", static_cast<unsigned long long>(saving));
  return 0;
}
