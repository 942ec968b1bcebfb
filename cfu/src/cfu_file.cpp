/*
 * Reads an update file into a chain of firmware blocks and picks the one that fits a device. A
 * .cfum file is XML: expat calls the handlers, which track the open elements on a small stack and
 * fill the blocks, while a file of another name becomes one raw block. finishBlocks() then links
 * the blocks and applies the minimum versions of the root. The result lives in the single reader
 * object until the next read or reset, and the block functions at the end work on it.
 */
#include "cfu_file.hpp"

#include "cfu_output.hpp"
#include "plt/nx_fd.hpp"
#include "plt/nx_str.hpp"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// onStart() refuses an element that would reach level 20, so the deepest index used in the stack
// is 19.
constexpr int kMaxLevels = 20;
// One firmware element can therefore carry at most 4094 digits, or 2047 bytes; a larger image is
// spread over several, which firmwareContent() appends in file order.
constexpr size_t kTextMax = 4095; // characters of one attribute value or element content
constexpr size_t kReadChunk = 64 * 1024;

enum class Elem : uint8_t { Ignored, Root, Block, ProductId, Firmware, MinBl, MinApp };

struct Reader {
    // Held by pointer so that a block keeps its address while the vector grows; lastBlock() and
    // the next links hand that address out.
    std::vector<std::unique_ptr<CfuBlock>> blocks;
    uint32_t rootMinBl = 0;
    uint32_t rootMinApp = 0;
    uint32_t minCfuVersion = 0;
    uint32_t cfumVersion = 0;
    int error = CFU_READ_OK;
};

Reader reader;

struct Parse {
    XML_Parser parser = nullptr;
    int level = 0;
    Elem stack[kMaxLevels + 1]{};
    // Text since the last tag, start or end. Text ahead of a child element is dropped: a productId
    // holding 12, a child and then 34 is read as 0x34.
    std::string text;
    bool failed = false;
};

// Keeps the first error code, since expat may still call handlers after it was told to stop; they
// return early on the failed flag. parseWith() prints no second message when the flag is set.
void fail(Parse* p, int code) {
    if (!p->failed) {
        p->failed = true;
        reader.error = code;
    }
    XML_StopParser(p->parser, XML_FALSE);
}

CfuBlock* lastBlock() {
    return reader.blocks.empty() ? nullptr : reader.blocks.back().get();
}

// Checks the whole text before adding a byte, then appends, so "1F2E" adds 0x1F and 0x2E behind
// what earlier firmware elements gave. White space is refused like other characters that are not
// digits.
void firmwareContent(Parse* p, CfuBlock* b) {
    const std::string& t = p->text;
    for (char c : t) {
        if (nxHexDigit(c) < 0) {
            outputError("Illegal base16 character '%2.2X'", static_cast<unsigned char>(c));
            fail(p, CFU_READ_MALFORMED);
            return;
        }
    }
    // Half a byte cannot be placed anywhere: an odd count is a broken file, not a short image.
    if (t.size() % 2 != 0) {
        outputError("Odd number of base16 digits in firmware");
        fail(p, CFU_READ_MALFORMED);
        return;
    }
    try {
        b->data.reserve(b->data.size() + t.size() / 2);
    } catch (const std::bad_alloc&) {
        outputError("Out of memory");
        fail(p, CFU_READ_NO_MEMORY);
        return;
    }
    for (size_t i = 0; i + 1 < t.size(); i += 2)
        b->data.push_back(static_cast<uint8_t>(nxHexDigit(t[i]) << 4 | nxHexDigit(t[i + 1])));
}

void contentEnd(Parse* p, Elem e) {
    CfuBlock* b = lastBlock();
    switch (e) {
    case Elem::ProductId:
        if (b != nullptr)
            b->productIds.push_back(
                static_cast<uint16_t>(std::strtoul(p->text.c_str(), nullptr, 16)));
        break;
    case Elem::Firmware:
        if (b != nullptr)
            firmwareContent(p, b);
        break;
    case Elem::MinBl:
    case Elem::MinApp: {
        const uint32_t v = cfuParseVersion(p->text.c_str());
        // stack[level] is the element now ending, so its parent is one below. childOf() accepts
        // these two names under the root or a block, which leaves the root for the other branch.
        const bool inBlock = p->level >= 2 && p->stack[p->level - 1] == Elem::Block;
        if (inBlock && b != nullptr)
            (e == Elem::MinBl ? b->minBlVersion : b->minAppVersion) = v;
        else
            (e == Elem::MinBl ? reader.rootMinBl : reader.rootMinApp) = v;
        break;
    }
    default:
        break;
    }
}

// Classifies an element by its parent. Names unknown there become Ignored, and so does everything
// inside an ignored or a text element, so additions to the format do not break reading.
Elem childOf(Elem parent, const char* name) {
    if (parent == Elem::Root) {
        if (std::strcmp(name, "block") == 0)
            return Elem::Block;
    } else if (parent == Elem::Block) {
        if (std::strcmp(name, "productId") == 0)
            return Elem::ProductId;
        if (std::strcmp(name, "firmware") == 0)
            return Elem::Firmware;
    } else {
        return Elem::Ignored;
    }
    if (std::strcmp(name, "minBlVersion") == 0)
        return Elem::MinBl;
    if (std::strcmp(name, "minAppVersion") == 0)
        return Elem::MinApp;
    return Elem::Ignored;
}

void rootAttributes(Parse* p, const XML_Char** attrs) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        if (std::strlen(attrs[i + 1]) > kTextMax) {
            outputError("Content or value too large");
            fail(p, CFU_READ_MALFORMED);
            return;
        }
        if (std::strcmp(attrs[i], "minCfuVersion") == 0) {
            reader.minCfuVersion = cfuParseVersion(attrs[i + 1]);
            if (reader.minCfuVersion > CFU_OWN_VERSION) {
                outputMessage("Cfum file requires at least version %d.%d.%d",
                              (reader.minCfuVersion >> 16) & 0xFF,
                              (reader.minCfuVersion >> 8) & 0xFF, reader.minCfuVersion & 0xFF);
                outputError("Cfu to old");
                fail(p, CFU_READ_TOO_NEW);
                return;
            }
        } else if (std::strcmp(attrs[i], "cfumVersion") == 0) {
            reader.cfumVersion = cfuParseVersion(attrs[i + 1]);
        }
    }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    Parse* p = static_cast<Parse*>(data);
    if (p->failed)
        return;
    if (p->level + 1 >= kMaxLevels) {
        outputError("Too much nested elements");
        fail(p, CFU_READ_MALFORMED);
        return;
    }
    Elem e;
    if (p->level == 0) {
        if (std::strcmp(name, "cfum") != 0) {
            outputError("Main element is not called cfum");
            fail(p, CFU_READ_MALFORMED);
            return;
        }
        e = Elem::Root;
        rootAttributes(p, attrs);
        if (p->failed)
            return;
    } else {
        e = childOf(p->stack[p->level], name);
    }
    // Raised after the classification, which needs the parent at the old level.
    ++p->level;
    p->stack[p->level] = e;
    p->text.clear();
    if (e == Elem::Block) {
        outputMessage("Found cfum block");
        // Created at the start tag, so that lastBlock() is the open block while its children end.
        // The exception is caught here because it must not pass through expat's C code.
        try {
            reader.blocks.push_back(std::make_unique<CfuBlock>());
        } catch (const std::bad_alloc&) {
            outputError("Out of memory");
            fail(p, CFU_READ_NO_MEMORY);
        }
    }
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
    Parse* p = static_cast<Parse*>(data);
    if (p->failed)
        return;
    if (p->level == 0) {
        outputError("Program Error: unexpected element end '%s'", name);
        fail(p, CFU_READ_MALFORMED);
        return;
    }
    contentEnd(p, p->stack[p->level]);
    p->text.clear();
    --p->level;
}

// Expat may hand one run of text over in several pieces (at chunk borders, around
// references): each piece is appended once.
void XMLCALL onText(void* data, const XML_Char* s, int len) {
    Parse* p = static_cast<Parse*>(data);
    if (p->failed || len <= 0)
        return;
    if (p->text.size() + static_cast<size_t>(len) > kTextMax) {
        outputError("Content or value too large");
        fail(p, CFU_READ_MALFORMED);
        return;
    }
    p->text.append(s, static_cast<size_t>(len));
}

// A document type declaration could define entities (and reach for external ones): an update
// file has no use for one.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Parse* p = static_cast<Parse*>(data);
    outputError("Document type declarations are not accepted");
    fail(p, CFU_READ_MALFORMED);
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
    fail(static_cast<Parse*>(data), CFU_READ_MALFORMED);
}

// The stricter of the two minimums wins: a root asking for 0x010200 raises a block asking for
// 0x010100 to 0x010200. This has to run before cfuSelectBlock(), which looks at the blocks alone.
void finishBlocks() {
    for (size_t i = 0; i < reader.blocks.size(); ++i) {
        CfuBlock* b = reader.blocks[i].get();
        b->next = i + 1 < reader.blocks.size() ? reader.blocks[i + 1].get() : nullptr;
        b->minBlVersion = std::max(b->minBlVersion, reader.rootMinBl);
        b->minAppVersion = std::max(b->minAppVersion, reader.rootMinApp);
    }
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Feeds the parser from `next` until it gives no more bytes; 1 when the document was whole.
template <typename Next> int parseWith(Next next) {
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        outputError("Out of memory");
        reader.error = CFU_READ_NO_MEMORY;
        return 0;
    }
    Parse p;
    p.parser = parser.get();
    XML_SetUserData(p.parser, &p);
    XML_SetElementHandler(p.parser, onStart, onEnd);
    XML_SetCharacterDataHandler(p.parser, onText);
    XML_SetStartDoctypeDeclHandler(p.parser, onDoctype);
    XML_SetEntityDeclHandler(p.parser, onEntity);
    XML_SetParamEntityParsing(p.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    for (;;) {
        const uint8_t* bytes = nullptr;
        size_t n = 0;
        // A negative result is a read error and a size of 0 is the end of the input. That last
        // empty piece is still given to expat, marked as final, so that it can report a document
        // cut short.
        const int got = next(&bytes, &n);
        if (got < 0) {
            outputError("Unable to read file");
            reader.error = CFU_READ_FAILED;
            return 0;
        }
        const bool last = n == 0;
        if (XML_Parse(p.parser, reinterpret_cast<const char*>(bytes), static_cast<int>(n),
                      last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            if (!p.failed) {
                const XML_Error code = XML_GetErrorCode(p.parser);
                if (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                    code == XML_ERROR_PARTIAL_CHAR)
                    outputError("Unexpected end of file");
                else
                    outputError("XML error at line %lu: %s",
                                static_cast<unsigned long>(XML_GetCurrentLineNumber(p.parser)),
                                XML_ErrorString(code));
                reader.error = CFU_READ_MALFORMED;
            }
            return 0;
        }
        if (last)
            break;
    }
    if (p.level != 0) {
        outputError("Unexpected end of file");
        reader.error = CFU_READ_MALFORMED;
        return 0;
    }
    // The progress is a share of the block: a block without bytes has nothing to send.
    for (const auto& b : reader.blocks) {
        if (b->data.empty()) {
            outputError("Empty firmware block");
            reader.error = CFU_READ_MALFORMED;
            return 0;
        }
    }
    finishBlocks();
    return 1;
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Takes the file as one block with no product ids, which cfuSelectBlock() reads as fitting all
// products. A read that ends before the size from fstat() is a failure, so no partial image is
// kept.
int readRaw(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        outputError("empty file");
        reader.error = CFU_READ_EMPTY;
        return 0;
    }
    auto block = std::make_unique<CfuBlock>();
    try {
        block->data.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        outputError("Out of memory");
        reader.error = CFU_READ_NO_MEMORY;
        return 0;
    }
    size_t at = 0;
    while (at < block->data.size()) {
        const ssize_t n = read(fd, block->data.data() + at, block->data.size() - at);
        if (n <= 0) {
            outputError("Unable to read file");
            reader.error = CFU_READ_FAILED;
            return 0;
        }
        at += static_cast<size_t>(n);
    }
    reader.blocks.push_back(std::move(block));
    finishBlocks();
    return 1;
}

} // namespace

// Frees the blocks, so pointers from cfuFirstBlock() or cfuSelectBlock() must not be used
// afterwards.
void cfuFileReset() {
    reader = Reader{};
}

int cfuReadErrorCode() {
    return reader.error;
}

CfuBlock* cfuFirstBlock() {
    return lastBlock() != nullptr ? reader.blocks.front().get() : nullptr;
}

int cfuParseCfum(const uint8_t* bytes, size_t size, size_t chunk) {
    cfuFileReset();
    size_t at = 0;
    // A piece of 0 bytes would be taken as the end of the input. With 10 bytes and a chunk of 4
    // the parser gets 4, 4, 2 and then 0.
    if (chunk == 0)
        chunk = 1;
    return parseWith([&](const uint8_t** out, size_t* n) {
        *out = bytes + at;
        *n = std::min(chunk, size - at);
        at += *n;
        return 0;
    });
}

int cfuReadUpdateFile(const char* path) {
    cfuFileReset();
    NxFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        outputError("Can't open file: %s", path);
        return 0;
    }
    int ok = 0;
    const std::string name = path;
    // The ending is compared with case, so a name in capitals is read as a raw image, as is the
    // bare name ".cfum".
    if (name.size() < 6 || !endsWith(name, ".cfum")) {
        ok = readRaw(fd.get());
    } else {
        outputMessage("Parsing cfum file");
        std::vector<uint8_t> buffer(kReadChunk);
        ok = parseWith([&](const uint8_t** out, size_t* n) {
            ssize_t got;
            do
                got = read(fd.get(), buffer.data(), buffer.size());
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return -1;
            *out = buffer.data();
            *n = static_cast<size_t>(got);
            return 0;
        });
    }
    if (!ok)
        outputError("Reading and parsing file %s failed (%d)", path, reader.error);
    return ok;
}

// Moves a version of two bytes up to the three-byte form that cfuParseVersion() gives: 0x0203
// becomes 0x020300, the same as "2.3", while 0x010203 stays. Without this a two-byte version would
// compare as lower than it is.
uint32_t cfuNormVersion(uint32_t version) {
    return (version & 0xFF0000) == 0 ? (version << 8) & 0xFFFFFF : version;
}

// Searches behind the given block, or from the first one when it is null, and returns the first
// block whose minimums are met and whose product list is empty or holds the id. Null means that
// none fits.
CfuBlock* cfuSelectBlock(CfuBlock* after, uint32_t bootVersion, uint16_t productId,
                         uint32_t appVersion) {
    bootVersion = cfuNormVersion(bootVersion);
    appVersion = cfuNormVersion(appVersion);
    for (CfuBlock* b = after != nullptr ? after->next : cfuFirstBlock(); b != nullptr;
         b = b->next) {
        if (bootVersion < b->minBlVersion || appVersion < b->minAppVersion)
            continue;
        if (!b->productIds.empty() &&
            std::find(b->productIds.begin(), b->productIds.end(), productId) == b->productIds.end())
            continue;
        return b;
    }
    return nullptr;
}

int cfuBlockNextByte(CfuBlock* block) {
    if (block->pos >= block->data.size())
        return -1;
    return block->data[block->pos++];
}

// Rounds down, so 599 of 600 bytes give 99 and 100 appears once the last byte has been taken. The
// first test also avoids a division by zero.
int cfuBlockProgress(const CfuBlock* block) {
    if (block->data.empty() || block->pos >= block->data.size())
        return 100;
    return static_cast<int>(block->pos * 100 / block->data.size());
}

// Reads up to three parts as hexadecimal and keeps the low byte of each, so "2.10" gives 0x021000
// and not 0x020A00. Missing parts are 0 and an empty text gives 0, which as a minimum excludes
// nothing.
uint32_t cfuParseVersion(const char* text) {
    uint32_t parts[3] = {0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 3 && *p != '\0'; ++i) {
        uint32_t v = 0;
        while (nxHexDigit(*p) >= 0) {
            v = (v << 4 | static_cast<uint32_t>(nxHexDigit(*p))) & 0xFFFFFFF;
            ++p;
        }
        parts[i] = v & 0xFF;
        if (*p == '\0')
            break;
        ++p; // any single separator
    }
    return parts[0] << 16 | parts[1] << 8 | parts[2];
}
