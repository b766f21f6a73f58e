#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "states/annotation.h"
#include "states/ket_reader.h"

namespace {

// Places a text so that its terminating NUL is the last readable byte before an inaccessible page: reading one
// byte past the end of the text faults.
class GuardedText {
public:
    GuardedText() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    }
    ~GuardedText() { munmap(base_, 2 * page_); }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    const char* place(const std::string& text) {
        char* start = base_ + page_ - text.size() - 1;
        std::memcpy(start, text.data(), text.size());
        start[text.size()] = '\0';
        return start;
    }

private:
    std::size_t page_;
    char* base_ = nullptr;
};

// The reader either accepts the text or throws one of the exceptions of its contract.
void readGuarded(GuardedText& guard, const std::string& text) {
    try {
        ParsedBasicState parsed(guard.place(text));
        for (const auto& [mode, tags] : parsed.get_noisy_modes()) {
            ASSERT_LT(mode, static_cast<int>(parsed.get_fs_vect().size())) << text;
            ASSERT_LE(static_cast<int>(tags.size()), parsed.get_fs_vect()[mode]) << text;
        }
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

const std::vector<std::string> valid_kets = {
    "|1,0,2>", " | 1 , 2 > ", "|{0},0,2{1}>", "|0, {lambda:625.2}, 3{P:H,b:(1,2)}1>", "|{ 7 }2{a:1+2j} >",
};

}  // namespace

TEST(KetReader, EndsOfTextAreNeverReadPast) {
    GuardedText guard;
    for (const char* text : {"|{1 ", "|{a:1 ", "|{ ", "|{\t\n", "|1 ", "   ", "|", "|{a:", "|9"}) {
        EXPECT_THROW(ParsedBasicState(guard.place(text)), std::invalid_argument) << text;
    }
    EXPECT_EQ(ParsedBasicState(guard.place("|1> \t")).get_fs_vect(), std::vector<int>{1});
}

TEST(KetReader, TruncationsOfValidKetsAreRefused) {
    GuardedText guard;
    for (const std::string& ket : valid_kets) {
        EXPECT_NO_THROW(ParsedBasicState(guard.place(ket))) << ket;
        for (std::size_t cut = 0; cut <= ket.rfind('>'); ++cut) {
            EXPECT_THROW(ParsedBasicState(guard.place(ket.substr(0, cut))), std::invalid_argument) << cut;
        }
    }
}

TEST(KetReader, RandomTextsNeverCrashOrReadPastTheEnd) {
    GuardedText guard;
    std::mt19937 engine(2024);
    const std::string alphabet = "|>{},:0123456789 \t-+.ejPHa\xe9";
    for (int round = 0; round < 20000; ++round) {
        std::string text(engine() % 24, ' ');
        const bool syntax = engine() % 2 == 0;
        for (char& c : text) {
            c = syntax ? alphabet[engine() % alphabet.size()] : static_cast<char>(1 + engine() % 255);
        }
        readGuarded(guard, text);
    }
}

TEST(Annotation, ReadsOnlyItsView) {
    GuardedText guard;
    const char* text = guard.place("a:1,b:2j");
    // The view stops before the last pair's value: nothing past it may be read.
    EXPECT_THROW(Annotation(std::string_view(text, 5)), std::invalid_argument);
    EXPECT_EQ(Annotation(std::string_view(text, 8)).str(), "a:1,b:(0,2)");
}

// The checks and tag lists that the state constructors take from a record (noisy and annotated states are
// built from them before they have Python classes).
TEST(KetRecord, PlainStatesRefuseTagsAndAnnotations) {
    EXPECT_NO_THROW(ParsedBasicState("|1,0,2>").requirePlain());
    for (const char* text : {"|0{1}>", "|{0}>", "|{a:1}>", "|0{a:1}>"}) {
        try {
            ParsedBasicState(text).requirePlain();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot initialise simple FockState from noisy or annotated Fock state.");
        }
    }
}

TEST(KetRecord, NoisyTagsPutUntaggedPhotonsFirstThenSortedTags) {
    using Tags = std::vector<std::uint8_t>;
    EXPECT_EQ(ParsedBasicState("|{1}1>").noisyPhotonTags(), (Tags{0, 1}));
    EXPECT_EQ(ParsedBasicState("|{2}{0},1>").noisyPhotonTags(), (Tags{0, 2, 0}));
    EXPECT_EQ(ParsedBasicState("|2{255}{3}1,0,{7}>").noisyPhotonTags(), (Tags{0, 3, 255, 255, 7}));
    EXPECT_EQ(ParsedBasicState("|0,0>").noisyPhotonTags(), Tags{});
    EXPECT_EQ(ParsedBasicState("|0{1}>").noisyPhotonTags(), Tags{});
    EXPECT_EQ(ParsedBasicState("|0,0{a:1}>").noisyPhotonTags(), Tags{});  // no photon: the record is not read
    for (const char* text : {"|1,0>", "|{0}{a:1}>", "|{a:1}>"}) {
        try {
            ParsedBasicState(text).noisyPhotonTags();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot initialise noisy FockState from simple or annotated Fock state.");
        }
    }
}

TEST(KetRecord, AnnotatedStatesNeedAnnotationsAndNoTags) {
    for (const char* text : {"|{a:1}>", "|0,0>", "|0{0}>", "|1,{P:H}>"}) {
        EXPECT_NO_THROW(ParsedBasicState(text).requireAnnotated()) << text;
    }
    for (const char* text : {"|1,0>", "|{0}>", "|{a:1}{0}>"}) {
        try {
            ParsedBasicState(text).requireAnnotated();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot initialise annotated FockState from simple or noisy Fock state.");
        }
    }
}
