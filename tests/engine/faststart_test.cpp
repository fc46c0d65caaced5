/*
 * Exercises the MP4 rewrite that moves the index box (moov) ahead of the media data. It uses files
 * built byte by byte and, where ffmpeg and ffprobe are installed, files they encode. put/get write
 * and read big-endian integers. box and box64 wrap payloads in 32-bit or 64-bit-size headers, and
 * stco, co64 and trak_with nest chunk-offset tables where a track keeps them. walk, order,
 * chunk_offsets and box_size read results back without the code under test, so each check compares
 * offsets and bytes before and after the rewrite. The ffmpeg fixture encodes one source clip per
 * suite, and each test copies it into its own folder.
 */
#include "engine/faststart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::run_tool;
using test::shell_quote;
using Bytes = std::vector<uint8_t>;

// ---- Building boxes by hand --------------------------------------------

void put32(Bytes& b, uint32_t v) {
    // Writes the most significant byte first (shifts 24, 16, 8, 0), the big-endian order box
    // fields use: 0x0102 gives 00 00 01 02.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// High half first, so the eight bytes read back unchanged through get64.
void put64(Bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
}
// Reads four big-endian bytes starting at `at`; the caller keeps at + 3 inside the vector.
uint32_t get32(const Bytes& b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint64_t get64(const Bytes& b, std::size_t at) { return (uint64_t{get32(b, at)} << 32) | get32(b, at + 4); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 32-bit size counts the 8-byte header too, so a 16-byte payload gives size 24. The type must
// point at four readable characters.
Bytes box(const char* type, const Bytes& payload) {
    Bytes b;
    put32(b, static_cast<uint32_t>(8 + payload.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Size field 1 means the real size follows the type as 64 bits, so the header grows to 16 bytes; a
// 200-byte payload gives 216.
Bytes box64(const char* type, const Bytes& payload) {
    Bytes b;
    put32(b, 1);
    b.insert(b.end(), type, type + 4);
    put64(b, 16 + payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Payload is four zero version/flag bytes, the entry count, then one 32-bit offset per entry, so n
// offsets make a 16 + 4n byte box.
Bytes stco(std::initializer_list<uint32_t> offsets) {
    Bytes p = {0, 0, 0, 0};
    put32(p, static_cast<uint32_t>(offsets.size()));
    for (auto o : offsets) put32(p, o);
    return box("stco", p);
}

// Same layout with 64-bit entries, so n offsets make 16 + 8n bytes.
Bytes co64(std::initializer_list<uint64_t> offsets) {
    Bytes p = {0, 0, 0, 0};
    put32(p, static_cast<uint32_t>(offsets.size()));
    for (auto o : offsets) put64(p, o);
    return box("co64", p);
}

// Buries the table four levels down inside trak, after a zeroed stsz sibling, so reaching it means
// descending nested boxes and stepping over siblings.
Bytes trak_with(const Bytes& table) {
    return box("trak", cat({box("tkhd", Bytes(12, 0)),
                            box("mdia", box("minf", box("stbl", cat({box("stsz", Bytes(12, 0)), table}))))}));
}

// Byte i is seed + 13·i modulo 256; since 13 is odd, no two positions less than 256 apart hold the
// same value, so an offset landing elsewhere in a payload reads a different byte.
Bytes media(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// One top-level box as walk found it: four-character type, start in the file and size including
// the header.
struct TopBox {
    std::string type;
    uint64_t offset, size;
};

// An independent walk of the top-level boxes (no validation beyond the sizes).
std::vector<TopBox> walk(const Bytes& f) {
    std::vector<TopBox> out;
    uint64_t at = 0;
    // Needs a full 8-byte header; fewer trailing bytes end the walk without an entry.
    while (at + 8 <= f.size()) {
        uint64_t size = get32(f, at);
        // Size 1 takes the 64-bit size stored after the type, and size 0 runs to the end of the
        // file; anything under 8 cannot cover its own header and stops the walk, which keeps the
        // loop moving forward.
        if (size == 1) size = get64(f, at + 8);
        if (size == 0) size = f.size() - at;
        if (size < 8) break;
        out.push_back({std::string(f.begin() + at + 4, f.begin() + at + 8), at, size});
        at += size;
    }
    return out;
}

// Comma-joined top-level types, for example "ftyp,moov,mdat", so one comparison checks the whole
// layout.
std::string order(const Bytes& f) {
    std::string s;
    for (auto& b : walk(f)) s += (s.empty() ? "" : ",") + b.type;
    return s;
}

// Every chunk offset of every stco/co64 table found inside moov, in order.
std::vector<uint64_t> chunk_offsets(const Bytes& f) {
    std::vector<uint64_t> out;
    for (auto& top : walk(f)) {
        if (top.type != "moov") continue;
        // Scans every byte of moov for the tag rather than parsing children; i is the tag's
        // position, so the count sits 8 bytes later, after the 4 version/flag bytes, and entries
        // start at i + 12.
        for (uint64_t i = top.offset; i + 16 <= top.offset + top.size; ++i) {
            const bool is32 = std::memcmp(&f[i], "stco", 4) == 0, is64 = std::memcmp(&f[i], "co64", 4) == 0;
            if (!is32 && !is64) continue;
            const uint32_t n = get32(f, i + 8);
            for (uint32_t k = 0; k < n; ++k) out.push_back(is32 ? get32(f, i + 12 + 4 * k) : get64(f, i + 12 + 8 * k));
        }
    }
    return out;
}

Bytes file_bytes(const fs::path& p) {
    auto s = test::read_file(p);
    return Bytes(s.begin(), s.end());
}
void put_file(const fs::path& p, const Bytes& b) { test::write_file(p, std::string(b.begin(), b.end())); }

// Size of the first top-level box of that type, or 0 when there is none.
uint64_t box_size(const Bytes& f, const char* type) {
    for (auto& b : walk(f))
        if (b.type == type) return b.size;
    return 0;
}

// Each named file goes through the rewrite and must come out byte for byte
// as it went in, with the given outcome and no temporary file left.
void expect_untouched(const std::vector<std::pair<const char*, Bytes>>& cases, FaststartOutcome want) {
    // Each case gets a fresh folder, so a clip.tmp left by one case cannot affect the next.
    for (const auto& [name, bytes] : cases) {
        test::TempDir dir;
        const auto path = dir / "clip.mp4";
        put_file(path, bytes);
        FaststartOutcome outcome{};
        EXPECT_TRUE(faststart_mp4(path, &outcome).ok()) << name;
        EXPECT_EQ(outcome, want) << name;
        EXPECT_EQ(file_bytes(path), bytes) << name;
        EXPECT_FALSE(fs::exists(dir / "clip.tmp")) << name;
    }
}

// ---- Hand-made files ----------------------------------------------------

const Bytes kFtyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'});

// ftyp (24 bytes), mdat with a 64-bit size (header 16, payload at 40..240),
// then moov holding an stco track, a co64 track and an empty stco.
Bytes index_last_file() {
    // 16 + 200 = 216 bytes at 24..240; offsets 40 and 239 are the first and last payload bytes, 41
    // and 236 lie inside.
    const Bytes mdat = box64("mdat", media(200, 1));
    // moov starts at 240; the empty stco adds nothing to the five offsets checked below.
    const Bytes moov = box("moov", cat({box("mvhd", Bytes(20, 0)), trak_with(stco({40, 100, 236})),
                                        trak_with(co64({41, 239})), trak_with(stco({}))}));
    return cat({kFtyp, mdat, moov});
}

// Moving moov, of size M, in front of mdat pushes every mdat byte M later, so each offset must
// grow by exactly M and still name the same media byte.
TEST(Faststart, MovesTheIndexInFrontAndKeepsOffsetsOnTheirBytes) {
    test::TempDir dir;
    const auto path = dir / "clip.mp4";
    const Bytes before = index_last_file();
    put_file(path, before);

    FaststartOutcome outcome{};
    ASSERT_TRUE(faststart_mp4(path, &outcome).ok());
    EXPECT_EQ(outcome, FaststartOutcome::Moved);
    const Bytes after = file_bytes(path);
    // Only the order changes, never the total length.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(order(after), "ftyp,moov,mdat");
    EXPECT_FALSE(fs::exists(dir / "clip.tmp"));

    const uint64_t moov = box_size(before, "moov");
    const auto old_offsets = chunk_offsets(before);
    const auto new_offsets = chunk_offsets(after);
    ASSERT_EQ(old_offsets, (std::vector<uint64_t>{40, 100, 236, 41, 239}));
    ASSERT_EQ(new_offsets.size(), old_offsets.size());
    for (std::size_t i = 0; i < old_offsets.size(); ++i) {
        EXPECT_EQ(new_offsets[i], old_offsets[i] + moov);
        EXPECT_EQ(after[new_offsets[i]], before[old_offsets[i]]) << "offset " << old_offsets[i];
    }
    // The media data box, 64-bit header included, is carried byte for byte.
    const auto m = walk(after)[2];
    EXPECT_TRUE(std::equal(after.begin() + m.offset, after.end(), before.begin() + 24));
}

// Only offsets into the moved bytes (first mdat up to the old index) shift;
// a second mdat after the index stays where it was.
TEST(Faststart, OffsetsBehindTheIndexStayPut) {
    test::TempDir dir;
    const auto path = dir / "two.mp4";
    const Bytes mdat1 = box("mdat", media(64, 5));                           // 24..96, payload from 32
    // Holds three entries like the real moov, so both boxes have the same size and mdat2's
    // position can be worked out before its real offset is known.
    const Bytes moov_placeholder = box("moov", trak_with(stco({32, 90, 0})));  // sized to know where mdat2 lands
    // 24 (ftyp) + 72 (mdat1) + moov + 8 (mdat2's header).
    const uint64_t mdat2_payload = 24 + mdat1.size() + moov_placeholder.size() + 8;
    // 32 and 90 lie in mdat1's payload, 32..96, and move. The third points 3 bytes into mdat2,
    // which starts at 24 + moov + 72 both before and after the move, so it must stay.
    const Bytes moov = box("moov", trak_with(stco({32, 90, static_cast<uint32_t>(mdat2_payload + 3)})));
    const Bytes before = cat({kFtyp, mdat1, moov, box("mdat", media(16, 9))});
    put_file(path, before);

    ASSERT_TRUE(faststart_mp4(path).ok());
    const Bytes after = file_bytes(path);
    EXPECT_EQ(order(after), "ftyp,moov,mdat,mdat");
    const auto olds = chunk_offsets(before), news = chunk_offsets(after);
    ASSERT_EQ(news.size(), 3u);
    EXPECT_EQ(news[0], olds[0] + moov.size());
    EXPECT_EQ(news[1], olds[1] + moov.size());
    EXPECT_EQ(news[2], olds[2]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(after[news[i]], before[olds[i]]) << i;
}

// A file with nothing to move must report NotNeeded and keep its bytes.
TEST(Faststart, FilesThatNeedNoMoveAreNotTouched) {
    const Bytes mdat = box("mdat", media(32, 3));
    // The offset is never read; these cases test only the layout decision.
    const Bytes moov = box("moov", trak_with(stco({8})));
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"index already first", cat({kFtyp, moov, mdat})},
        {"no index", cat({kFtyp, mdat})},
        {"no media data", cat({kFtyp, moov})},
        {"empty file", {}},
    };
    expect_untouched(cases, FaststartOutcome::NotNeeded);
}

// A file whose boxes do not add up, or whose index holds a box or table past
// its parent, stays byte for byte as it was: the rewrite would otherwise drop
// or mangle part of the user's clip.
TEST(Faststart, MalformedFilesAreLeftAlone) {
    // index_last_file with one field broken per case; every one must come back Malformed.
    const Bytes good = index_last_file();
    // ftyp's 24 bytes plus the 216-byte mdat: the index starts at 240.
    const std::size_t moov_at = 24 + 216;
    // Takes the vector by value, so each case patches its own copy of good.
    auto patch32 = [](Bytes b, std::size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        return b;
    };
    // Returns the start of the first box of that type found after moov_at, 4 bytes before its tag,
    // or 0; a real hit is never 0 since it lies at 236 or later.
    auto find = [&](const Bytes& b, const char* type) {
        for (std::size_t i = moov_at; i + 4 <= b.size(); ++i)
            if (std::memcmp(&b[i], type, 4) == 0) return i - 4;  // start of the box
        return std::size_t{0};
    };
    const std::size_t stco_at = find(good, "stco"), co64_at = find(good, "co64"), trak_at = find(good, "trak");
    ASSERT_TRUE(stco_at && co64_at && trak_at);

    // 24 + 12 = 36 is the low half of mdat's 64-bit size (stored at 32..40), so 8 there is below
    // its 16-byte header. A table's count sits 12 bytes into its box, after the header and
    // version/flags. 4 and 3 each claim one entry more than the three stco and two co64 offsets. 4
    // × (2^32 − 1) bytes does not fit in 32 bits. 0x10000 makes the first trak far larger than
    // moov. A 4-byte box cannot hold its header, and three trailing bytes are too short for one.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"index size past the end", patch32(good, moov_at, static_cast<uint32_t>(good.size() - moov_at + 1))},
        {"file cut in the middle of the index", Bytes(good.begin(), good.end() - 30)},
        {"file cut in the media data", Bytes(good.begin(), good.begin() + 100)},
        {"bytes after the last box", cat({good, Bytes{0, 0, 0}})},
        {"box of size 4", cat({kFtyp, Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, Bytes(good.begin() + 24, good.end())})},
        {"64-bit size below its header", patch32(good, 24 + 12, 8)},
        {"stco counting one entry more than it holds", patch32(good, stco_at + 12, 4)},
        {"co64 counting one entry more than it holds", patch32(good, co64_at + 12, 3)},
        {"stco counting 2^32 - 1 entries", patch32(good, stco_at + 12, 0xFFFF'FFFF)},
        {"track past the index", patch32(good, trak_at, 0x10000)},
    };
    expect_untouched(cases, FaststartOutcome::Malformed);
}

TEST(Faststart, ShiftChunkOffsetsHandlesNestingAndBounds) {
    // Inside a parent range that ends before the table's box does.
    Bytes b = trak_with(stco({10, 20}));
    // The parent range stops one byte short of trak's end, so the nested boxes run past their
    // parent and the call must fail.
    EXPECT_FALSE(shift_chunk_offsets(b, 0, b.size() - 1, 5, {0, 100}));
    // A zero count touches nothing; a size-0 box runs to its parent's end.
    Bytes empty = trak_with(stco({}));
    const Bytes copy = empty;
    EXPECT_TRUE(shift_chunk_offsets(empty, 0, empty.size(), 5, {0, 100}));
    EXPECT_EQ(empty, copy);
    Bytes open_ended = stco({10, 20});
    // stco's size, 24, fits in the low byte, so zeroing it makes the whole size field 0.
    open_ended[3] = 0;  // size 0
    EXPECT_TRUE(shift_chunk_offsets(open_ended, 0, open_ended.size(), 5, {0, 100}));
    // Entries start at 16: 8-byte header, 4 version/flag bytes, 4-byte count; 10 + 5 = 15 and 20 +
    // 5 = 25.
    EXPECT_EQ(get32(open_ended, 16), 15u);
    EXPECT_EQ(get32(open_ended, 20), 25u);
    // 32-bit entries wrap modulo 2^32; 64-bit ones carry.
    Bytes wide = co64({0xFFFF'FFF0ull});
    // 0xFFFFFFF0 + 0x20 = 0x1_0000_0010 needs bit 32; the pair {0, ~0ull} spans every 64-bit
    // value.
    EXPECT_TRUE(shift_chunk_offsets(wide, 0, wide.size(), 0x20, {0, ~0ull}));
    EXPECT_EQ(get64(wide, 16), 0x1'0000'0010ull);
}

TEST(Faststart, TemporarySiblingAndIoErrors) {
    test::TempDir dir;
    auto missing = faststart_mp4(dir / "missing.mp4");
    ASSERT_FALSE(missing.ok());
    // A missing clip fails as NotFound and carries the system's message.
    EXPECT_EQ(missing.error().kind, platform::ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // A trimmed copy goes through "<stem>.tmp": a folder squatting that name
    // makes the write fail, and neither the clip nor the folder is harmed.
    const auto path = dir / "Skarnel 2025-03-09 21-07-05 (extrait).mp4";
    const Bytes before = index_last_file();
    put_file(path, before);
    const auto squat = dir / "Skarnel 2025-03-09 21-07-05 (extrait).tmp";
    // A directory, not a file, holds the temporary name, with content that must survive the failed
    // write.
    fs::create_directory(squat);
    test::write_file(squat / "keep", "x");
    EXPECT_FALSE(faststart_mp4(path).ok());
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(test::read_file(squat / "keep"), "x");

    fs::remove_all(squat);
    // Mode 0640 before the rewrite; the check below needs the rewritten clip to keep exactly these
    // bits.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(faststart_mp4(path).ok());
    EXPECT_EQ(order(file_bytes(path)), "ftyp,moov,mdat");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(squat));

    // A link squatting the temporary name is replaced, never written through.
    const auto linked = dir / "linked.mp4";
    put_file(linked, before);
    test::write_file(dir / "victim", "untouched");
    // linked.tmp is a symbolic link to victim, so writing through it would change victim.
    fs::create_symlink(dir / "victim", dir / "linked.tmp");
    EXPECT_TRUE(faststart_mp4(linked).ok());
    EXPECT_EQ(order(file_bytes(linked)), "ftyp,moov,mdat");
    EXPECT_EQ(test::read_file(dir / "victim"), "untouched");
    // symlink_status sees the link itself, so a leftover link counts even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked.tmp")));

    // A file already named .tmp does not write over itself.
    const auto odd = dir / "odd.tmp";
    put_file(odd, before);
    EXPECT_TRUE(faststart_mp4(odd).ok());
    EXPECT_EQ(order(file_bytes(odd)), "ftyp,moov,mdat");
    EXPECT_FALSE(fs::exists(dir / "odd.tmp.tmp"));
}

// ---- Files made by ffmpeg -----------------------------------------------

class FaststartFfmpeg : public ::testing::Test {
protected:
    // Runs once per suite: encodes 3 s of a 320x240, 30 fps test pattern plus a sine tone,
    // keyframe every 30 frames, into a shared folder. Missing tools or a failed encode leave
    // source_ empty, which each test checks first with TARVO_REQUIRE_PEER.
    static void SetUpTestSuite() {
        if (!test::tool_available("ffmpeg") || !test::tool_available("ffprobe")) return;
        // On the heap so the folder outlives each test; it goes only in TearDownTestSuite.
        source_dir_ = new test::TempDir;
        const auto out = (*source_dir_ / "source.mp4").string();
        auto r = run_tool(
            "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 -t 3 "
            "-c:v libx264 -preset ultrafast -g 30 -c:a aac " + shell_quote(out) + " 2>&1");
        if (r.exit_code == 0) source_ = file_bytes(out);
    }
    static void TearDownTestSuite() {
        delete source_dir_;
        source_dir_ = nullptr;
    }

    // Decoded frame checksums of every stream, and the byte positions of the packets.
    static std::string framemd5(const fs::path& p) {
        // -map 0 takes every stream, so audio and video frames both enter the checksums.
        return run_tool("ffmpeg -v error -i " + shell_quote(p.string()) + " -map 0 -f framemd5 - 2>&1").out;
    }
    // One packet byte position per output line; blank lines, such as the trailing one, are
    // skipped.
    static std::vector<uint64_t> packet_positions(const fs::path& p) {
        auto r = run_tool("ffprobe -v error -show_entries packet=pos -of csv=p=0 " + shell_quote(p.string()));
        std::vector<uint64_t> out;
        std::size_t at = 0;
        while (at < r.out.size()) {
            auto nl = r.out.find('\n', at);
            if (nl == std::string::npos) nl = r.out.size();
            const std::string line = r.out.substr(at, nl - at);
            if (!line.empty()) out.push_back(std::stoull(line));
            at = nl + 1;
        }
        return out;
    }

    // Shared by every test in the suite, while dir_ is new for each test.
    inline static test::TempDir* source_dir_ = nullptr;
    inline static Bytes source_;
    test::TempDir dir_;
};

TEST_F(FaststartFfmpeg, RewrittenFileDecodesIdentically) {
    TARVO_REQUIRE_PEER(!source_.empty(), "ffmpeg/ffprobe avec libx264 et aac");
    // The last nine characters of the source layout must read "mdat,moov".
    ASSERT_EQ(order(source_).substr(order(source_).size() - 9), "mdat,moov");  // index last by default

    const auto path = dir_ / "clip.mp4";
    put_file(path, source_);
    const std::string md5_before = framemd5(path);
    const auto pos_before = packet_positions(path);
    ASSERT_FALSE(md5_before.empty());
    // 3 s at 30 fps gives 90 video packets and audio adds more, so over 90 shows both streams were
    // listed.
    ASSERT_GT(pos_before.size(), 90u);

    FaststartOutcome outcome{};
    ASSERT_TRUE(faststart_mp4(path, &outcome).ok());
    EXPECT_EQ(outcome, FaststartOutcome::Moved);
    const Bytes after = file_bytes(path);
    const auto boxes = walk(after);
    // Stored as index plus one so that 0 means not found; only the first moov and first mdat
    // count.
    std::size_t moov = 0, mdat = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].type == "moov" && !moov) moov = i + 1;
        if (boxes[i].type == "mdat" && !mdat) mdat = i + 1;
    }
    ASSERT_TRUE(moov && mdat);
    EXPECT_LT(moov, mdat);
    EXPECT_EQ(after.size(), source_.size());

    EXPECT_EQ(framemd5(path), md5_before);
    const auto pos_after = packet_positions(path);
    ASSERT_EQ(pos_after.size(), pos_before.size());
    const uint64_t moov_size = box_size(source_, "moov");
    // Every packet lies in mdat, which moved by the old moov's size.
    for (std::size_t i = 0; i < pos_before.size(); ++i) EXPECT_EQ(pos_after[i], pos_before[i] + moov_size) << i;

    // Running it again finds the index first and changes nothing.
    EXPECT_TRUE(faststart_mp4(path, &outcome).ok());
    EXPECT_EQ(outcome, FaststartOutcome::NotNeeded);
    EXPECT_EQ(file_bytes(path), after);
}

TEST_F(FaststartFfmpeg, IndexRunningToTheEndGetsItsRealSize) {
    TARVO_REQUIRE_PEER(!source_.empty(), "ffmpeg/ffprobe avec libx264 et aac");
    Bytes open_ended = source_;
    const auto last = walk(source_).back();
    ASSERT_EQ(last.type, "moov");
    // Zeroing the last box's size field makes moov run to the end of the file.
    std::fill_n(open_ended.begin() + static_cast<std::ptrdiff_t>(last.offset), 4, 0);  // size 0: to the end
    const auto path = dir_ / "open.mp4";
    put_file(path, open_ended);
    const std::string md5_before = framemd5(path);

    ASSERT_TRUE(faststart_mp4(path).ok());
    const Bytes after = file_bytes(path);
    // Boxes before the first mdat keep their place, then come moov and mdat.
    EXPECT_EQ(order(after), order(source_).substr(0, order(source_).find("mdat")) + "moov,mdat");
    // The second-to-last box is moov, and its size field must now hold the length walk measured,
    // not 0.
    EXPECT_EQ(get32(after, walk(after)[walk(after).size() - 2].offset), last.size);
    EXPECT_EQ(framemd5(path), md5_before);
}

TEST_F(FaststartFfmpeg, DamagedRealFilesStayByteIdentical) {
    TARVO_REQUIRE_PEER(!source_.empty(), "ffmpeg/ffprobe avec libx264 et aac");
    const auto last = walk(source_).back();
    std::size_t stco = 0;
    // Keeps the last stco tag after moov's start, since the loop does not stop at the first.
    for (std::size_t i = last.offset; i + 4 <= source_.size(); ++i)
        if (std::memcmp(&source_[i], "stco", 4) == 0) stco = i - 4;
    ASSERT_NE(stco, 0u);
    Bytes big_count = source_;
    // Top byte of the 32-bit count at stco + 12 becomes 0x7F, so the count is at least 0x7F000000.
    big_count[stco + 12] = 0x7F;  // entry count far past the table's box

    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"cut in the middle", Bytes(source_.begin(), source_.begin() + source_.size() / 2)},
        {"cut inside the index", Bytes(source_.begin(), source_.end() - 7)},
        {"stco past its box", big_count},
    };
    expect_untouched(cases, FaststartOutcome::Malformed);
}

}  // namespace
}  // namespace tarvo
