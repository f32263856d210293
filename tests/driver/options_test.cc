// tests/driver/options_test.cc: command lines and the settings they leave,
// the help text and the usage error byte for byte, and names too long for
// their buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/settings.h"
#include "tests/support/test_support.h"

namespace {

struct Parsed {
  int result = -1;
  std::string out, err;
};

Parsed parse(const char* program, const std::vector<const char*>& args) {
  ArgvCopy argv(program, args);
  optind = 0;  // glibc: restart getopt from scratch
  Parsed p;
  OutputCapture cap;
  p.result = lire_options(argv.argc(), argv.argv());
  cap.Stop();
  p.out = cap.out();
  p.err = cap.err();
  return p;
}

// Items of the help text whose wording is fixed, from the warranty line to
// the end of the model file example.
std::string fixed_help(const std::string& program) {
  return "This program is provided AS IS, without any warranty. Use it at your own risk !\n\n\n"
         "Usage :\n" +
         program +
         " [option]* -s input.tiff output.tiff\n"
         " Options:\n"
         "  h : display this help\n"
         "  S : 0,1,2,3 type of output (0=Bordered regions with original pixels, \n"
         "                             1=Black-bordered regions with white pixels, \n"
         "                             2=Bordered regions with average-color pixels)\n"
         "                             3=Randomized colored regions)\n"
         "  B : 0-1, border color (0=black, 1=white, valid for S=0,2)\n"
         "  P : 0-1, saves (when P=1) the (at most) 15 largest regions of the segmentation\n"
         "      in files named fileRegionX, for X=0, 1, ...\n"
         "  b: is models >0, Boolean (0=No/1=Yes) stating whether the bias is to be shown on "
         "the output\n"
         "  M: Models specified (0 is no model)\n"
         "     The models have to be stored into separate files named input.tiff_modeleX.txt, "
         "for X=1, 2, ... (do not forget the .txt suffix)\n"
         " Default settings: S=B=P=M=0, b=1\n\n"
         " Format of model files:\n"
         "  each file contains as rows the coordinates (rom, column) of each pixel model\n"
         "  each file ends by the row -1[tab]-1\n"
         "  example for model file flower.tif_modele1.txt:\n\n"
         "   195     245\n"
         "   360     320\n"
         "   290     60\n"
         "   -1      -1\n\n";
}

// The help text: the welcome, an attribution and a citation line of free
// wording, the fixed items, then a contact line of free wording and an empty
// line. prefix is what must come before it on stdout.
testing::AssertionResult IsHelpText(const std::string& out, const std::string& program,
                                    const std::string& prefix = "") {
  const std::string welcome = prefix + "\nWelcome.\n";
  if (out.compare(0, welcome.size(), welcome) != 0)
    return testing::AssertionFailure() << "no welcome at the start of:\n" << out;
  size_t at = welcome.size();
  for (const char* line : {"attribution", "citation"}) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos || end == at)
      return testing::AssertionFailure() << "no " << line << " line in:\n" << out;
    at = end + 1;
  }
  const std::string fixed = fixed_help(program);
  if (out.compare(at, fixed.size(), fixed) != 0)
    return testing::AssertionFailure() << "fixed items differ: got\n"
                                       << out.substr(at) << "\nwant\n"
                                       << fixed;
  const std::string contact = out.substr(at + fixed.size());
  if (contact.size() < 3 || contact.compare(contact.size() - 2, 2, "\n\n") != 0 ||
      contact.find('\n') != contact.size() - 2)
    return testing::AssertionFailure() << "no contact line and empty line at the end: " << contact;
  return testing::AssertionSuccess();
}

}  // namespace

TEST(LireOptions, CommandLines) {
  enum Stdout { kLines, kHelp, kUsage };
  enum Stderr { kQuiet, kGetopt, kBadLine, kWarning };
  struct Case {
    std::vector<const char*> args;  // after the program name
    int result;
    int S, B, P, b, M;
    const char* input;
    const char* output;  // checked only when result is 1
    Stdout shown;
    const char* lines;  // stdout for kLines, or what precedes the help text
    Stderr err;
  };
  // One row per command line reads better than one field per line.
  // clang-format off
  const Case cases[] = {
      {{"-s", "in.tif", "out.tif"}, 1, 0, 0, 0, 1, 0, "in.tif", "out.tif", kLines,
       "input file... in.tif\n", kQuiet},
      {{"-S3", "-B", "1", "-P1", "-b", "0", "-M", "2", "-s", "in.tif", "out.tif"}, 1, 3, 1, 1, 0,
       2, "in.tif", "out.tif", kLines, "input file... in.tif\n", kQuiet},
      // Every run starts from the values before parsing, whatever the last left.
      {{"out.tif"}, 1, 0, 0, 0, 1, 0, "", "out.tif", kLines, "", kQuiet},
      // Conversion as atoi does it: no number is 0, trailing text is dropped.
      {{"-S", "abc", "-B", "12x", "-P", "  7", "-M", "-2", "-b", "+5", "o"}, 1, 0, 12, 7, 5, -2,
       "", "o", kLines, "", kQuiet},
      {{"-S", "1", "-S", "2", "o"}, 1, 2, 0, 0, 1, 0, "", "o", kLines, "", kQuiet},
      {{"-s", "a.tif", "-s", "b.tif", "out.tif"}, 1, 0, 0, 0, 1, 0, "b.tif", "out.tif", kLines,
       "input file... a.tif\ninput file... b.tif\n", kQuiet},
      // Parsing stops at the first word that is not an option (no permuting).
      {{"out.tif", "-s", "in.tif"}, 1, 0, 0, 0, 1, 0, "", "out.tif", kLines, "", kWarning},
      {{"-s", "in.tif", "out.tif", "extra"}, 1, 0, 0, 0, 1, 0, "in.tif", "out.tif", kLines,
       "input file... in.tif\n", kWarning},
      {{"--", "-s"}, 1, 0, 0, 0, 1, 0, "", "-s", kLines, "", kQuiet},
      // An option's argument is the next word, whatever it looks like.
      {{"-s", "-S", "out.tif"}, 1, 0, 0, 0, 1, 0, "-S", "out.tif", kLines, "input file... -S\n",
       kQuiet},
      {{"-h", "-s", "in.tif", "out.tif"}, 0, 0, 0, 0, 1, 0, "", nullptr, kHelp, "", kQuiet},
      {{"-h", "x", "-s", "in.tif", "out.tif"}, 0, 0, 0, 0, 1, 0, "", nullptr, kHelp, "", kQuiet},
      {{"-s", "in.tif", "-h", "x", "out.tif"}, 0, 0, 0, 0, 1, 0, "in.tif", nullptr, kHelp,
       "input file... in.tif\n", kQuiet},
      {{"-h"}, 0, 0, 0, 0, 1, 0, "", nullptr, kHelp, "", kGetopt},
      {{"-x", "-s", "in.tif", "out.tif"}, 0, 0, 0, 0, 1, 0, "", nullptr, kHelp, "", kGetopt},
      {{"-S", "2", "-s"}, 0, 2, 0, 0, 1, 0, "", nullptr, kHelp, "", kGetopt},
      {{"-s", "in.tif"}, 0, 0, 0, 0, 1, 0, "in.tif", nullptr, kUsage, "input file... in.tif\n",
       kBadLine},
      {{}, 0, 0, 0, 0, 1, 0, "", nullptr, kUsage, "", kBadLine},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse("velk", c.args);
    EXPECT_EQ(c.result, p.result);
    EXPECT_EQ(c.S, Sortie);
    EXPECT_EQ(c.B, BorderColor);
    EXPECT_EQ(c.P, PartialRegions);
    EXPECT_EQ(c.b, ShowModels);
    EXPECT_EQ(c.M, NModels);
    EXPECT_STREQ(c.input, inputfile);
    if (c.result == 1) {
      EXPECT_STREQ(c.output, outputfile);
    }
    switch (c.shown) {
      case kLines:
        EXPECT_EQ(c.lines, p.out);
        break;
      case kHelp:
        EXPECT_TRUE(IsHelpText(p.out, "velk", c.lines));
        break;
      case kUsage:
        EXPECT_EQ(std::string(c.lines) + "Usage : velk [option]* -s input.tiff output.tiff\n",
                  p.out);
        break;
    }
    switch (c.err) {
      case kQuiet:
        EXPECT_EQ("", p.err);
        break;
      case kGetopt:  // the platform's wording, but something must be said
        EXPECT_NE("", p.err);
        EXPECT_EQ(std::string::npos, p.err.find("ERROR bad line command"));
        break;
      case kBadLine:
        EXPECT_EQ("ERROR bad line command\n", p.err);
        break;
      case kWarning:  // stdout and the result as without it
        EXPECT_EQ(0u, p.err.rfind("velk: ", 0)) << p.err;
        break;
    }
  }
}

// The program name in the help text and the usage error is argv[0] as given,
// not a fixed name.
TEST(LireOptions, HelpAndUsageNameTheProgramAsInvoked) {
  Parsed help = parse("./bin/velk-test", {"-h", "now"});
  EXPECT_EQ(0, help.result);
  EXPECT_TRUE(IsHelpText(help.out, "./bin/velk-test"));
  EXPECT_EQ("", help.err);

  Parsed usage = parse("./bin/velk-test", {});
  EXPECT_EQ(0, usage.result);
  EXPECT_EQ("Usage : ./bin/velk-test [option]* -s input.tiff output.tiff\n", usage.out);
}

// The name buffers hold 255 characters and the terminator. A longer name is
// refused whole (a cut name would open some other file) with one velk: line
// on stderr, and nothing else is printed for it.
TEST(LireOptions, NamesLongerThanTheBuffersAreRefused) {
  const std::string fits(255, 'a');
  const std::string too_long(256, 'b');
  const std::string far_too_long(5000, 'c');
  const std::string kUsage = "Usage : velk [option]* -s input.tiff output.tiff\n";
  struct Case {
    const char* what;
    std::vector<const char*> args;
    int result;
    std::string input, output, out;
  };
  const Case cases[] = {
      {"input of 255", {"-s", fits.c_str(), "o"}, 1, fits, "o", "input file... " + fits + "\n"},
      {"output of 255", {"-s", "i", fits.c_str()}, 1, "i", fits, "input file... i\n"},
      {"input of 256", {"-s", too_long.c_str(), "o"}, 0, "", "", ""},
      {"input of 5000", {"-s", far_too_long.c_str(), "o"}, 0, "", "", ""},
      {"output of 256", {"-s", "i", too_long.c_str()}, 0, "i", "", "input file... i\n"},
      {"output of 5000", {"-s", "i", far_too_long.c_str()}, 0, "i", "", "input file... i\n"},
      // The new options' names are refused as their values are, with the
      // usage line, before the input is named.
      {"-L of 255", {"-L", fits.c_str(), "-s", "i", "o"}, 1, "i", "o", "input file... i\n"},
      {"-L of 256", {"-L", too_long.c_str(), "-s", "i", "o"}, 0, "", "", kUsage},
      {"-m of 255", {"-m", fits.c_str(), "-s", "i", "o"}, 1, "i", "o", "input file... i\n"},
      {"-m of 256", {"-m", too_long.c_str(), "-s", "i", "o"}, 0, "", "", kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p = parse("velk", c.args);
    EXPECT_EQ(c.result, p.result);
    EXPECT_EQ(c.input, inputfile);
    EXPECT_EQ(c.out, p.out);
    if (c.result == 1) {
      EXPECT_EQ(c.output, outputfile);
      EXPECT_EQ("", p.err);
    } else {
      EXPECT_EQ(0u, p.err.rfind("velk: ", 0)) << p.err;
      EXPECT_EQ(p.err.size() - 1, p.err.find('\n')) << p.err;
    }
  }
}

// -k takes a decimal number above 0 that is finite as a double: anything
// else is refused before any file is read, with one velk: line naming the
// option and the usage line. Catches a bound that lets 0 through (the
// predicate would then merge nothing) and a value left over from -k's
// earlier use.
TEST(LireOptions, CoarsenessIsAFiniteDecimalAboveZero) {
  const char* const kNotDecimal = "the coarseness must be a decimal number greater than 0";
  const char* const kNotAbove = "the coarseness must be a finite number greater than 0";
  struct Case {
    const char* value;
    double coarseness;  // when taken
    const char* why;    // nullptr: taken
  };
  // clang-format off
  const Case cases[] = {
      {"2.5", 2.5, nullptr},    {".5", 0.5, nullptr},      {"5.", 5.0, nullptr},
      {"1e-3", 0.001, nullptr}, {"1E+2", 100.0, nullptr},  {"0", 0, kNotAbove},
      {"0.000", 0, kNotAbove},  {"1e-400", 0, kNotAbove},  {"1e400", 0, kNotAbove},
      {"-1", 0, kNotDecimal},   {"+1", 0, kNotDecimal},    {"", 0, kNotDecimal},
      {"1e", 0, kNotDecimal},   {"0x10", 0, kNotDecimal},  {"inf", 0, kNotDecimal},
      {" 1", 0, kNotDecimal},   {"1.5.2", 0, kNotDecimal},
      // The edges of the digits ('/' and ':' sit beside '0' and '9'), in
      // the whole part, the fraction and the exponent, and a letter after
      // each part.
      {"9", 9.0, nullptr},      {"0.9", 0.9, nullptr},     {"1e9", 1e9, nullptr},
      {"1e19", 1e19, nullptr},  {"1:", 0, kNotDecimal},    {"1/", 0, kNotDecimal},
      {"1.:", 0, kNotDecimal},  {"1./", 0, kNotDecimal},   {"1.5x", 0, kNotDecimal},
      {"1.5e", 0, kNotDecimal}, {"1e1:", 0, kNotDecimal},  {"1e1/", 0, kNotDecimal},
      {"1e:", 0, kNotDecimal},  {"1x", 0, kNotDecimal},    {".", 0, kNotDecimal},
      {"e5", 0, kNotDecimal},   {".e1", 0, kNotDecimal},
      // The least and the largest doubles above 0, and the first beyond.
      {"4.9e-324", 4.9e-324, nullptr},
      {"1.7976931348623157e308", 1.7976931348623157e308, nullptr},
      {"1.8e308", 0, kNotAbove},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Parsed p = parse("velk", {"-k", "3", "-k", c.value, "-s", "in.tif", "out.tif"});
    if (c.why == nullptr) {
      EXPECT_EQ(1, p.result);
      EXPECT_EQ(c.coarseness, Coarseness);
      EXPECT_EQ("", p.err);
      EXPECT_EQ("input file... in.tif\n", p.out);
    } else {
      EXPECT_EQ(0, p.result);
      EXPECT_EQ(std::string("velk: -k ") + c.value + ": " + c.why + "\n", p.err);
      EXPECT_EQ("Usage : velk [option]* -s input.tiff output.tiff\n", p.out);
      EXPECT_STREQ("", inputfile);
    }
  }
  EXPECT_EQ(1, parse("velk", {"-s", "in.tif", "out.tif"}).result);
  EXPECT_EQ(1.0, Coarseness);
}

// --help and --version answer and end the parse with kOptionsAnswered
// (status 0), wherever they come among the options; any other long word is
// an unknown option and prints the classic help as it always did.
TEST(LireOptions, LongOptionsAnswer) {
  struct Case {
    std::vector<const char*> args;
    int result;
    const char* begins;  // the start of stdout
  };
  const Case cases[] = {
      {{"--help"}, kOptionsAnswered, "Usage: velk [option]* -s input.tif output.tif\n"},
      {{"--he"}, kOptionsAnswered, "Usage: velk"},  // getopt_long takes a unique prefix
      {{"-S", "2", "-s", "in.tif", "--help", "out.tif"},
       kOptionsAnswered,
       "input file... in.tif\nUsage: velk"},
      {{"--version"}, kOptionsAnswered, "velk " VELK_PROJECT_VERSION "\n"},
      {{"--helpme"}, 0, "\nWelcome.\n"},
      {{"--help=1"}, 0, "\nWelcome.\n"},
      // After the output name nothing is an option.
      {{"-s", "in.tif", "out.tif", "--help"}, 1, "input file... in.tif\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse("velk", c.args);
    EXPECT_EQ(c.result, p.result);
    EXPECT_EQ(0u, p.out.rfind(c.begins, 0)) << p.out;
    if (c.result == kOptionsAnswered) {
      EXPECT_EQ("", p.err);
    }
  }
  EXPECT_EQ("velk " VELK_PROJECT_VERSION "\n", parse("velk", {"--version"}).out);
}

// The complete help: every option the parser takes is listed with its
// argument, under a heading, and no line passes 79 columns however long a
// meaning is. Catches a row dropped from the table and a broken wrap.
TEST(LireOptions, HelpListsEveryOptionWithinTheWidth) {
  Parsed p = parse("velk", {"--help"});
  ASSERT_EQ(kOptionsAnswered, p.result);
  const char* const listed[] = {"  --help ",         "  --version ",       "  -h word ",
                                "  -s input.tif ",   "  -S type ",         "  -B colour ",
                                "  -b flag ",        "  -M count ",        "  -m markers.tif ",
                                "  -k coarseness ",  "  -P flag ",         "  -L labels.tif ",
                                "  -R regions.csv ", "  -A adjacency.csv "};
  for (const char* option : listed) {
    EXPECT_NE(std::string::npos, p.out.find(std::string("\n") + option)) << option;
  }
  EXPECT_NE(std::string::npos, p.out.find("\nRendering:\n  -S type "));
  EXPECT_NE(std::string::npos, p.out.find("(default: 0)\n  -B colour "));
  size_t start = 0;
  for (size_t end; (end = p.out.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 79u) << p.out.substr(start, end - start);
    EXPECT_NE(' ', p.out[end - 1]) << "a trailing blank: " << p.out.substr(start, end - start);
  }
  EXPECT_EQ(p.out.size(), start) << "the help ends without a line break";
}

// -z takes a whole number of pixels, 0 to INT32_MAX, and nothing else; not
// given, it is -1, the classic threshold. Catches a sign, blanks or
// trailing text let through (atoi would take them), an overflow wrapped
// into a small or negative size, and a value left from the last parse.
TEST(LireOptions, MinRegionSizeIsAWholeNumberOfPixels) {
  const char* const kNotWhole =
      "the minimum region size must be a whole number of pixels, 0 or more";
  const char* const kTooLarge = "the minimum region size is at most 2147483647 pixels";
  struct Case {
    const char* value;
    int32_t size;     // when taken
    const char* why;  // nullptr: taken
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"40", 40, nullptr},
      {"007", 7, nullptr},
      {"2147483647", INT32_MAX, nullptr},
      {"000000000000012", 12, nullptr},
      {"", 0, kNotWhole},
      {"-1", 0, kNotWhole},
      {"+3", 0, kNotWhole},
      {" 4", 0, kNotWhole},
      {"4x", 0, kNotWhole},
      {"1.5", 0, kNotWhole},
      {"1e3", 0, kNotWhole},
      {"2147483648", 0, kTooLarge},
      {"99999999999", 0, kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Parsed p = parse("velk", {"-z", "5", "-z", c.value, "-s", "in.tif", "out.tif"});
    if (c.why == nullptr) {
      EXPECT_EQ(1, p.result);
      EXPECT_EQ(c.size, MinRegionSize);
      EXPECT_EQ("", p.err);
    } else {
      EXPECT_EQ(0, p.result);
      EXPECT_EQ(std::string("velk: -z ") + c.value + ": " + c.why + "\n", p.err);
      EXPECT_EQ("Usage : velk [option]* -s input.tiff output.tiff\n", p.out);
    }
  }
  EXPECT_EQ(1, parse("velk", {"-s", "in.tif", "out.tif"}).result);
  EXPECT_EQ(-1, MinRegionSize);
}

// -j takes a whole number of threads, 1 to 64, and nothing else; not given,
// it is 1, the classic single-threaded run. Catches 0 or a count past the
// library's bound let through, atoi's leniency, and a value left from the
// last parse.
TEST(LireOptions, ThreadsAreAWholeNumberFromOneTo64) {
  const char* const kNotWhole = "the threads are a whole number from 1 to 64";
  const char* const kTooMany = kNotWhole;
  struct Case {
    const char* value;
    int32_t threads;  // when taken
    const char* why;  // nullptr: taken
  };
  const Case cases[] = {
      {"1", 1, nullptr},       {"8", 8, nullptr},       {"064", 64, nullptr},
      {"0", 0, kNotWhole},     {"00", 0, kNotWhole},    {"", 0, kNotWhole},
      {"-2", 0, kNotWhole},    {"+2", 0, kNotWhole},    {"2x", 0, kNotWhole},
      {"65", 0, kTooMany},     {"4294967297", 0, kTooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Parsed p = parse("velk", {"-j", "5", "-j", c.value, "-s", "in.tif", "out.tif"});
    if (c.why == nullptr) {
      EXPECT_EQ(1, p.result);
      EXPECT_EQ(c.threads, Threads);
      EXPECT_EQ("", p.err);
    } else {
      EXPECT_EQ(0, p.result);
      EXPECT_EQ(std::string("velk: -j ") + c.value + ": " + c.why + "\n", p.err);
      EXPECT_EQ("Usage : velk [option]* -s input.tiff output.tiff\n", p.out);
    }
  }
  EXPECT_EQ(1, parse("velk", {"-s", "in.tif", "out.tif"}).result);
  EXPECT_EQ(1, Threads);
}

// -L, -R and -A are written after the exports of -P 1: one that names an
// export replaces it. Refused for the names the run exports, fileRegion0 to
// fileRegion14 without models, fileModel0 to fileModel24 with them (a
// marker image may give either); the names just past each limit, and the
// exports of a run that makes none, are free. Catches a limit moved by one
// and an export refused or let through under the wrong settings.
TEST(LireOptions, NamesOfTheExportsAreRefused) {
  TempDir dir;
  ChdirGuard in_dir(dir.path());
  struct Case {
    std::vector<const char*> args;  // before -s in.tif out.tif
    const char* refused;            // the export named, or null: taken
  };
  const Case cases[] = {
      {{"-P", "1", "-L", "fileRegion0.tif"}, "fileRegion0.tif"},
      {{"-P", "1", "-R", "fileRegion14.tif"}, "fileRegion14.tif"},
      {{"-P", "1", "-A", "./fileRegion7.tif"}, "fileRegion7.tif"},
      {{"-P", "1", "-A", "fileRegion15.tif"}, nullptr},
      {{"-P", "1", "-L", "fileModel0.tif"}, nullptr},
      {{"-P", "1", "-M", "1", "-L", "fileModel0.tif"}, "fileModel0.tif"},
      {{"-P", "1", "-M", "2", "-R", "fileModel24.tif"}, "fileModel24.tif"},
      {{"-P", "1", "-M", "1", "-A", "fileModel25.tif"}, nullptr},
      {{"-P", "1", "-M", "1", "-L", "fileRegion0.tif"}, nullptr},
      {{"-P", "1", "-m", "m.tif", "-L", "fileRegion14.tif"}, "fileRegion14.tif"},
      {{"-P", "1", "-m", "m.tif", "-A", "fileModel24.tif"}, "fileModel24.tif"},
      {{"-P", "1", "-m", "m.tif", "-R", "fileModel25.tif"}, nullptr},
      {{"-P", "1", "-m", "m.tif", "-R", "fileRegion15.tif"}, nullptr},
      {{"-P", "1", "-M", "0", "-L", "fileRegion0.tif"}, "fileRegion0.tif"},
      {{"-P", "1", "-M", "-1", "-L", "fileRegion0.tif"}, nullptr},  // no exports
      {{"-P", "0", "-L", "fileRegion0.tif"}, nullptr},
      {{"-P", "2", "-L", "fileRegion0.tif"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<const char*> args = c.args;
    for (const char* a : {"-s", "in.tif", "out.tif"}) args.push_back(a);
    Parsed p = parse("velk", args);
    if (c.refused == nullptr) {
      EXPECT_EQ(1, p.result);
      EXPECT_EQ("", p.err);
      continue;
    }
    EXPECT_EQ(0, p.result);
    const char* option = c.args[c.args.size() - 2];
    const char* name = c.args.back();
    EXPECT_EQ(std::string("velk: ") + option + " " + name + ": names the same file as the export " +
                  c.refused + "\n",
              p.err);
    EXPECT_EQ("input file... in.tif\nUsage : velk [option]* -s input.tiff output.tiff\n", p.out);
  }
}

// The warnings of a command line that will not do what it seems to say: on
// stderr only, one velk: line each, the parse's result, the settings and
// stdout as without them. Catches a warning on stdout, one that ends the
// run, a missing one, and one given where nothing is wrong (an existing
// directory, a .tif name, -S 0 to 3, nothing after the output name).
TEST(LireOptions, WarningsGoToStderrAndChangeNothing) {
  TempDir dir;
  const std::string existing = dir.file("out.tif");
  const std::string missing = dir.file("none/out.tif");
  const std::string file = dir.file("file");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  const std::string under_file = file + "/out.tif";
  const std::string png = dir.file("out.PNG");
  struct Case {
    std::vector<const char*> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-S", "3", "-s", "in.tif", existing.c_str()}, ""},
      {{"-S", "0", "-s", "in.tif", "/out.tif"}, ""},
      {{"-s", "in.tif", "out.tif", "-L", "lab.tif"},
       "velk: 2 words after the output name are ignored, from '-L': options come before the "
       "output name\n"},
      {{"-s", "in.tif", "out.tif", "x"},
       "velk: 1 word after the output name is ignored, from 'x': options come before the output "
       "name\n"},
      {{"-S", "4", "-s", "in.tif", "out.tif"},
       "velk: -S 4 is no rendering (0 to 3): the output image will hold only zero words\n"},
      {{"-S", "-1", "-M", "2", "-s", "in.tif", "out.tif"},
       "velk: -S -1 is no rendering (0 to 3): the output image will hold only zero words and the "
       "seed marks\n"},
      {{"-S", "9x", "-M", "2", "-b", "0", "-s", "in.tif", "out.tif"},
       "velk: -S 9 is no rendering (0 to 3): the output image will hold only zero words\n"},
      {{"-s", "in.tif", missing.c_str()},
       "velk: " + missing +
           ": the directory of the output image does not exist; it will not be "
           "written\n"},
      {{"-s", "in.tif", under_file.c_str()},
       "velk: " + under_file +
           ": the directory of the output image does not exist; it will not "
           "be written\n"},
      {{"-R", missing.c_str(), "-s", "in.tif", "out.tif"},
       "velk: " + missing +
           ": the directory of the region table does not exist; it will not be "
           "written\n"},
      {{"-s", "in.tif", png.c_str()},
       "velk: " + png + ": the output image is written as a TIFF image whatever its name says\n"},
      {{"-L", "labels.jpeg", "-A", "a.jpg", "-s", "in.tif", "o.Jpg"},
       "velk: o.Jpg: the output image is written as a TIFF image whatever its name says\n"
       "velk: labels.jpeg: the label map is written as a TIFF image whatever its name says\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse("velk", c.args);
    EXPECT_EQ(1, p.result);
    EXPECT_EQ("input file... in.tif\n", p.out);
    EXPECT_EQ(c.err, p.err);
  }
}

// The reading options take exactly their values, and each is 0 (the classic
// reading) unless given, so that an earlier parse leaves nothing behind.
TEST(LireOptions, ReadingOptionsTakeTheirValuesOnly) {
  const char* const kDepth =
      "the depth is classic, range, or the significant bits of the samples, 9 to 16";
  const char* const kFlag = "the value is 0 or 1";
  const char* const kPage = "the page is a whole number from 1 to 65535";
  const char* const kScheme = "the compression is none, deflate or zstd";
  struct Case {
    const char* option;
    const char* value;
    int32_t* setting;
    int32_t taken;
    const char* why;  // nullptr: taken
  };
  const Case cases[] = {
      {"-d", "classic", &Depth, 0, nullptr},
      {"-d", "range", &Depth, -1, nullptr},
      {"-d", "12", &Depth, 12, nullptr},
      {"-d", "9", &Depth, 9, nullptr},
      {"-d", "16", &Depth, 16, nullptr},
      {"-d", "8", &Depth, 0, kDepth},
      {"-d", "17", &Depth, 0, kDepth},
      {"-d", "Range", &Depth, 0, kDepth},
      {"-d", "12 ", &Depth, 0, kDepth},
      {"-d", "-1", &Depth, 0, kDepth},
      {"-c", "1", &ColourSpaces, 1, nullptr},
      {"-c", "0", &ColourSpaces, 0, nullptr},
      {"-c", "2", &ColourSpaces, 0, kFlag},
      {"-c", "yes", &ColourSpaces, 0, kFlag},
      {"-p", "1", &Page, 1, nullptr},
      {"-p", "3", &Page, 3, nullptr},
      {"-p", "65535", &Page, 65535, nullptr},
      {"-p", "0", &Page, 0, kPage},
      {"-p", "65536", &Page, 0, kPage},
      {"-p", "+2", &Page, 0, kPage},
      {"-E", "1", &Strict, 1, nullptr},
      {"-E", "", &Strict, 0, kFlag},
      {"-E", "01", &Strict, 1, nullptr},
      {"-C", "deflate", &Compression, 1, nullptr},
      {"-C", "zstd", &Compression, 2, nullptr},
      {"-C", "none", &Compression, 0, nullptr},
      {"-C", "ZSTD", &Compression, 0, kScheme},
      {"-C", "lzw", &Compression, 0, kScheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.option << " '" << c.value << "'");
    Parsed p = parse("velk", {c.option, c.value, "-s", "in.tif", "out.tif"});
    if (c.why == nullptr) {
      EXPECT_EQ(1, p.result);
      EXPECT_EQ(c.taken, *c.setting);
      EXPECT_EQ("", p.err);
    } else {
      EXPECT_EQ(0, p.result);
      EXPECT_EQ(std::string("velk: ") + c.option + " " + c.value + ": " + c.why + "\n", p.err);
    }
  }
  parse("velk",
        {"-d", "12", "-c", "1", "-p", "2", "-E", "1", "-C", "zstd", "-s", "in.tif", "out.tif"});
  EXPECT_EQ(1, parse("velk", {"-s", "in.tif", "out.tif"}).result);
  EXPECT_EQ(0, Depth);
  EXPECT_EQ(0, ColourSpaces);
  EXPECT_EQ(0, Page);
  EXPECT_EQ(0, Strict);
  EXPECT_EQ(0, Compression);
}
