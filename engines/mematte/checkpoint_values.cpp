/*
 * Reads named scalar settings from a torch checkpoint, a zip archive with a pickle inside, without
 * loading the tensor library. plain_checkpoint_values indexes the archive's stored entries, runs
 * the pickle through a small stack machine and picks the wanted keys from the resulting
 * dictionary. Anything outside that narrow form gives nullopt and not an error, so a caller can
 * turn to the library_ functions instead. Those open a neighbouring shared library on first use,
 * keep it for the life of the process and call its two C entry points.
 */
#include "engines/mematte/checkpoint_values.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <zlib.h>

namespace tsy::mematte {

namespace {

// ---- the archive: stored entries only, each whole and matching its checksum ----

std::uint32_t u16(std::string_view b, std::size_t at) {
    // Little-endian: the bytes 34 12 give 0x1234. The casts through unsigned char stop bytes from
    // 0x80 up being sign-extended. None of these readers checks bounds, so the caller must know
    // the bytes are there.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

std::uint64_t u64(std::string_view b, std::size_t at) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

constexpr std::size_t MAX_PICKLE_BYTES = 4096;

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
// Sizes of the fixed part of each record; names, extra fields and comments come on top.
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;

// Every entry's bytes by name, or none for anything but a plain archive of stored entries.
std::optional<std::map<std::string, std::string_view>> stored_entries(std::string_view b) {
    // Also keeps the subtractions of END_SIZE below from wrapping.
    if (b.size() < END_SIZE) return std::nullopt;
    // The end record, with a comment of at most 64 KiB after it.
    std::optional<std::size_t> end;
    const std::size_t lowest = b.size() > END_SIZE + 0xFFFF ? b.size() - END_SIZE - 0xFFFF : 0;
    // Searches backwards, starting at the last place a record fits. The comment length must reach
    // exactly the end of the input, which rules out most chance matches: with 100 bytes and no
    // comment, the record at 78 passes because 78 + 22 + 0 = 100.
    for (std::size_t at = b.size() - END_SIZE + 1; at-- > lowest;)
        if (u32(b, at) == END_SIGNATURE && at + END_SIZE + u16(b, at + 20) == b.size()) {
            end = at;
            break;
        }
    if (!end) return std::nullopt;
    const std::uint32_t count = u16(b, *end + 10);
    // Disk numbers of zero and equal entry counts mean the archive is in one piece.
    if (u16(b, *end + 4) != 0 || u16(b, *end + 6) != 0 || u16(b, *end + 8) != count) return std::nullopt;
    const std::size_t dir_size = u32(b, *end + 12), dir_at = u32(b, *end + 16);
    // Compared by subtraction, after dir_at is known not to exceed the end, so no sum can
    // overflow.
    if (dir_at > *end || dir_size > *end - dir_at) return std::nullopt;
    // Between the directory and the end record nothing, or the 64-bit end record and its
    // locator, saying the same as the end record.
    const std::size_t dir_end = dir_at + dir_size;
    if (dir_end != *end) {
        // The gap must be exactly 76 bytes. That test comes first and keeps the reads after it in
        // front of the end record. The 64-bit record's size field leaves out its first 12 bytes,
        // hence 56 - 12 = 44.
        if (*end - dir_end != ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE || u32(b, dir_end) != ZIP64_END_SIGNATURE ||
            u32(b, dir_end + ZIP64_END_SIZE) != ZIP64_LOCATOR_SIGNATURE || u64(b, dir_end + 4) != ZIP64_END_SIZE - 12 ||
            u64(b, dir_end + 24) != count || u64(b, dir_end + 32) != count || u64(b, dir_end + 40) != dir_size ||
            u64(b, dir_end + 48) != dir_at || u64(b, dir_end + ZIP64_END_SIZE + 8) != dir_end)
            return std::nullopt;
    }
    std::map<std::string, std::string_view> entries;
    std::size_t at = dir_at;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + CENTRAL_SIZE > *end || u32(b, at) != CENTRAL_SIGNATURE) return std::nullopt;
        const std::uint32_t flags = u16(b, at + 8), method = u16(b, at + 10);
        const std::uint32_t crc = u32(b, at + 16), packed = u32(b, at + 20), size = u32(b, at + 24);
        const std::size_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30), comment_len = u16(b, at + 32);
        const std::size_t local = u32(b, at + 42);
        // Bit 0 marks an encrypted entry and method 0 a stored one, whose packed and real sizes
        // must agree.
        if ((flags & 1) != 0 || method != 0 || packed != size) return std::nullopt;
        if (at + CENTRAL_SIZE + name_len + extra_len + comment_len > *end) return std::nullopt;
        const std::string name(b.substr(at + CENTRAL_SIZE, name_len));
        at += CENTRAL_SIZE + name_len + extra_len + comment_len;
        // Local headers and their data must lie before the directory, so an entry cannot point
        // into the directory itself.
        if (local + LOCAL_SIZE > dir_at || u32(b, local) != LOCAL_SIGNATURE || u16(b, local + 8) != 0) return std::nullopt;
        const std::size_t local_name = u16(b, local + 26), local_extra = u16(b, local + 28);
        // Uses the local header's own lengths, as its extra field may differ in length from the
        // directory's. With the header at 0, a 10-byte name and 20 extra bytes, the data starts at
        // 60.
        const std::size_t data = local + LOCAL_SIZE + local_name + local_extra;
        if (data > dir_at || size > dir_at - data || b.substr(local + LOCAL_SIZE, local_name) != name) return std::nullopt;
        // A view into the input, not a copy, so the caller's bytes must outlive the map. The size
        // came from a 32-bit field, so the narrowing for crc32 loses nothing.
        const std::string_view bytes = b.substr(data, size);
        const auto sum = ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        if (sum != crc) return std::nullopt;
        // A repeated name is refused, since either entry could be the one that is meant.
        if (!entries.emplace(name, bytes).second) return std::nullopt;
    }
    // The entries must use up the directory exactly; leftover bytes mean that count and size
    // disagree.
    if (at != dir_end) return std::nullopt;
    return entries;
}

// ---- the pickle: the few operations a dictionary of scalar tensors is written with ----

struct Value;
// Shared as a pickle shares its objects: a dictionary remembered and filled afterwards is
// the same dictionary wherever it was remembered.
using ValuePtr = std::shared_ptr<Value>;

// One type for everything on the stack; kind decides which of the other fields mean anything. A
// mark is a stack entry of its own and has no payload.
struct Value {
    enum class Kind { mark, global, text, integer, boolean, tuple, dict, storage, tensor, empty_ordered_dict };
    Kind kind = Kind::mark;
    std::string text;           // global: "module name"; text; storage: its record's key
    std::int64_t integer = 0;   // integer, boolean; storage: its element count
    std::string dtype;          // storage: the storage's type name
    double number = 0.0;        // tensor
    std::vector<ValuePtr> items;                       // tuple
    std::vector<std::pair<std::string, ValuePtr>> dict;  // dict: text keys
};

ValuePtr make(Value v) { return std::make_shared<Value>(std::move(v)); }

ValuePtr of_kind(Value::Kind kind) {
    Value v;
    v.kind = kind;
    return make(std::move(v));
}

ValuePtr integer(std::int64_t n) {
    Value v;
    v.kind = Value::Kind::integer;
    v.integer = n;
    return make(std::move(v));
}

// How to read one element of a storage type as a double. The readers use memcpy because a record
// may start at any address. Integers beyond 2^53 are rounded.
struct Element {
    std::size_t bytes;
    double (*read)(const char*);
};

// The pointer refers to a static table and stays valid. A type not listed gives null, which makes
// the whole read give none.
const Element* element_of(const std::string& storage) {
    static const std::map<std::string, Element> elements{
        {"torch DoubleStorage", {8, [](const char* p) { double d; std::memcpy(&d, p, 8); return d; }}},
        {"torch FloatStorage", {4, [](const char* p) { float f; std::memcpy(&f, p, 4); return double(f); }}},
        {"torch LongStorage", {8, [](const char* p) { std::int64_t n; std::memcpy(&n, p, 8); return double(n); }}},
        {"torch IntStorage", {4, [](const char* p) { std::int32_t n; std::memcpy(&n, p, 4); return double(n); }}},
    };
    const auto it = elements.find(storage);
    return it == elements.end() ? nullptr : &it->second;
}

// Runs a pickle on a value stack and a memo, building nothing but Value objects. A global is kept
// as text and only compared in reduce, so nothing the pickle names is imported or called. A step
// that fails ends the run, and its half-changed stack is not used again. The pickle's bytes and
// the records must outlive the object.
class Unpickler {
public:
    Unpickler(std::string_view pickle, std::string prefix, const std::map<std::string, std::string_view>& records)
        : p_(pickle), prefix_(std::move(prefix)), records_(records) {}

    // The dictionary the pickle holds, or none.
    std::optional<std::vector<std::pair<std::string, ValuePtr>>> run() {
        while (at_ < p_.size()) {
            const auto op = static_cast<unsigned char>(p_[at_++]);
            if (op == '.') {
                // The stop code must be the last byte and leave a single dictionary. A pickle that
                // runs out without one gives none.
                if (stack_.size() != 1 || at_ != p_.size() || stack_[0]->kind != Value::Kind::dict) return std::nullopt;
                return stack_[0]->dict;
            }
            if (!step(op)) return std::nullopt;
        }
        return std::nullopt;
    }

private:
    bool take(std::size_t n, std::string_view& out) {
        // at_ never passes the end, so the subtraction cannot wrap, while at_ + n could for a huge
        // n.
        if (p_.size() - at_ < n) return false;
        out = p_.substr(at_, n);
        at_ += n;
        return true;
    }
    bool line(std::string& out) {
        const std::size_t nl = p_.find('\n', at_);
        if (nl == std::string_view::npos) return false;
        out.assign(p_.substr(at_, nl - at_));
        at_ = nl + 1;
        return true;
    }
    bool pop(ValuePtr& out) {
        // A mark is not a value: stopping here keeps an operation from taking arguments from below
        // an open mark.
        if (stack_.empty() || stack_.back()->kind == Value::Kind::mark) return false;
        out = stack_.back();
        stack_.pop_back();
        return true;
    }
    // What lies above the topmost mark, the mark taken off.
    bool since_mark(std::vector<ValuePtr>& out) {
        // With dict, mark, key, value on the stack, m ends at 2: key and value go out, and the
        // resize to 1 leaves only the dictionary.
        std::size_t m = stack_.size();
        while (m > 0 && stack_[m - 1]->kind != Value::Kind::mark) --m;
        if (m == 0) return false;
        out.assign(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
        stack_.resize(m - 1);
        return true;
    }
    bool push_tuple(std::vector<ValuePtr> items) {
        Value v;
        v.kind = Value::Kind::tuple;
        v.items = std::move(items);
        stack_.push_back(make(std::move(v)));
        return true;
    }
    bool put(std::uint32_t key) {
        if (stack_.empty() || stack_.back()->kind == Value::Kind::mark) return false;
        // The memo shares the object and leaves it on the stack, so items set later show through
        // both.
        memo_[key] = stack_.back();
        return true;
    }
    bool get(std::uint32_t key) {
        const auto it = memo_.find(key);
        if (it == memo_.end()) return false;
        stack_.push_back(it->second);
        return true;
    }
    // Pairs of text keys and values set into the dictionary below them.
    bool set_items(const std::vector<ValuePtr>& pairs) {
        // The dictionary stays on the stack for the next operation. Repeated keys behave as in
        // Python: the later value replaces the earlier one in its old position.
        if (pairs.size() % 2 != 0 || stack_.empty() || stack_.back()->kind != Value::Kind::dict) return false;
        Value& d = *stack_.back();
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            if (pairs[i]->kind != Value::Kind::text) return false;
            bool replaced = false;
            for (auto& [key, value] : d.dict)
                if (key == pairs[i]->text) {
                    value = pairs[i + 1];
                    replaced = true;
                }
            if (!replaced) d.dict.emplace_back(pairs[i]->text, pairs[i + 1]);
        }
        return true;
    }

    // Turns a persistent id into a storage. The id is a tuple of "storage", the type, the record's
    // key, "cpu" and the element count. The record must be exactly count times element size: a
    // FloatStorage of 3 needs 12 bytes. That check is what lets tensor() read by offset alone.
    ValuePtr storage(const Value& id) const {
        const auto& t = id.items;
        if (id.kind != Value::Kind::tuple || t.size() != 5 || t[0]->kind != Value::Kind::text || t[0]->text != "storage" ||
            t[1]->kind != Value::Kind::global || t[2]->kind != Value::Kind::text || t[3]->kind != Value::Kind::text ||
            t[3]->text != "cpu" || t[4]->kind != Value::Kind::integer)
            return nullptr;
        const Element* element = element_of(t[1]->text);
        const auto record = records_.find(prefix_ + "data/" + t[2]->text);
        if (!element || record == records_.end() || t[4]->integer < 0 ||
            record->second.size() != static_cast<std::uint64_t>(t[4]->integer) * element->bytes)
            return nullptr;
        Value v;
        v.kind = Value::Kind::storage;
        v.dtype = t[1]->text;
        v.text = t[2]->text;
        v.integer = t[4]->integer;
        return make(std::move(v));
    }

    // A tensor of one element from its storage, offset, sizes, strides, grad flag and hooks.
    ValuePtr tensor(const std::vector<ValuePtr>& a) const {
        // A tensor that requires gradients or carries hooks is refused here, which leaves it to
        // the library.
        if (a.size() != 6 || a[0]->kind != Value::Kind::storage || a[1]->kind != Value::Kind::integer ||
            a[2]->kind != Value::Kind::tuple || a[3]->kind != Value::Kind::tuple ||
            a[3]->items.size() != a[2]->items.size() || a[4]->kind != Value::Kind::boolean || a[4]->integer != 0 ||
            a[5]->kind != Value::Kind::empty_ordered_dict)
            return nullptr;
        // Every size must be 1, so shapes (), (1) and (1, 1) all pass. The single element has
        // index 0 in each dimension, which is why strides are checked but not used.
        for (const ValuePtr& n : a[2]->items)
            if (n->kind != Value::Kind::integer || n->integer != 1) return nullptr;
        for (const ValuePtr& n : a[3]->items)
            if (n->kind != Value::Kind::integer || n->integer < 0) return nullptr;
        const std::int64_t offset = a[1]->integer;
        // Also refuses an empty storage, as no offset is below 0 elements. For floats, offset 2 of
        // 3 reads bytes 8 to 11.
        if (offset < 0 || offset >= a[0]->integer) return nullptr;
        const Element* element = element_of(a[0]->dtype);
        // at() finds the record because storage() has already looked up the same key.
        const std::string_view bytes = records_.at(prefix_ + "data/" + a[0]->text);
        Value v;
        v.kind = Value::Kind::tensor;
        v.number = element->read(bytes.data() + static_cast<std::size_t>(offset) * element->bytes);
        return make(std::move(v));
    }

    // Stands in for calling the global with its arguments. Three callables are known; the type tag
    // one hands back the same dictionary and drops the tag.
    ValuePtr reduce(const Value& callable, const Value& args) const {
        if (callable.kind != Value::Kind::global || args.kind != Value::Kind::tuple) return nullptr;
        const auto& a = args.items;
        if (callable.text == "collections OrderedDict")
            return a.empty() ? of_kind(Value::Kind::empty_ordered_dict) : nullptr;
        if (callable.text == "torch._utils _rebuild_tensor_v2") return tensor(a);
        if (callable.text == "torch.jit._pickle restore_type_tag" && a.size() == 2 &&
            a[0]->kind == Value::Kind::dict && a[1]->kind == Value::Kind::text)
            return a[0];
        return nullptr;
    }

    bool step(unsigned char op) {
        std::string_view raw;
        switch (op) {
            case 0x80:  // PROTO
                return take(1, raw) && raw[0] == 2;
            case 'c': {  // GLOBAL
                std::string module, name;
                if (!line(module) || !line(name)) return false;
                Value v;
                v.kind = Value::Kind::global;
                v.text = module + " " + name;
                stack_.push_back(make(std::move(v)));
                return true;
            }
            case 'q':  // BINPUT
                // Unsigned, so that memo key 200 does not turn into a huge number through a
                // negative char.
                return take(1, raw) && put(static_cast<unsigned char>(raw[0]));
            case 'r':  // LONG_BINPUT
                return take(4, raw) && put(u32(raw, 0));
            case 'h':  // BINGET
                return take(1, raw) && get(static_cast<unsigned char>(raw[0]));
            case 'j':  // LONG_BINGET
                return take(4, raw) && get(u32(raw, 0));
            case '(':  // MARK
                stack_.push_back(of_kind(Value::Kind::mark));
                return true;
            case '}':  // EMPTY_DICT
                stack_.push_back(of_kind(Value::Kind::dict));
                return true;
            case ')':  // EMPTY_TUPLE
                return push_tuple({});
            case 'X': {  // BINUNICODE
                if (!take(4, raw)) return false;
                const std::uint32_t n = u32(raw, 0);
                // The length is whatever the pickle claims; take refuses it when fewer bytes
                // remain, before anything is allocated.
                if (!take(n, raw)) return false;
                Value v;
                v.kind = Value::Kind::text;
                v.text.assign(raw);
                stack_.push_back(make(std::move(v)));
                return true;
            }
            case 'K':  // BININT1
                if (!take(1, raw)) return false;
                stack_.push_back(integer(static_cast<unsigned char>(raw[0])));
                return true;
            case 'M':  // BININT2
                if (!take(2, raw)) return false;
                stack_.push_back(integer(u16(raw, 0)));
                return true;
            case 'J':  // BININT
                if (!take(4, raw)) return false;
                // The signed cast brings back negative numbers: FF FF FF FF is -1.
                stack_.push_back(integer(static_cast<std::int32_t>(u32(raw, 0))));
                return true;
            case 0x88:    // NEWTRUE
            case 0x89: {  // NEWFALSE
                Value v;
                v.kind = Value::Kind::boolean;
                v.integer = op == 0x88 ? 1 : 0;
                stack_.push_back(make(std::move(v)));
                return true;
            }
            case 't': {  // TUPLE
                std::vector<ValuePtr> items;
                return since_mark(items) && push_tuple(std::move(items));
            }
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
                // The opcode gives the count: 0x86 - 0x84 = 2. The slots are filled from the last
                // to the first, because the top of the stack is the tuple's last item.
                std::vector<ValuePtr> items(op - 0x84);
                for (std::size_t i = items.size(); i-- > 0;)
                    if (!pop(items[i])) return false;
                return push_tuple(std::move(items));
            }
            case 'Q': {  // BINPERSID
                ValuePtr id;
                if (!pop(id)) return false;
                ValuePtr s = storage(*id);
                if (!s) return false;
                stack_.push_back(std::move(s));
                return true;
            }
            case 'R': {  // REDUCE
                ValuePtr args, callable;
                // The arguments were pushed after the callable, so they come off first.
                if (!pop(args) || !pop(callable)) return false;
                ValuePtr v = reduce(*callable, *args);
                if (!v) return false;
                stack_.push_back(std::move(v));
                return true;
            }
            case 's': {  // SETITEM
                ValuePtr key, value;
                if (!pop(value) || !pop(key)) return false;
                return set_items({key, value});
            }
            case 'u': {  // SETITEMS
                std::vector<ValuePtr> pairs;
                return since_mark(pairs) && set_items(pairs);
            }
            default:
                // Any other operation, such as one for lists or floats, ends the run without a
                // result.
                return false;
        }
    }

    std::string_view p_;
    std::size_t at_ = 0;
    std::string prefix_;
    const std::map<std::string, std::string_view>& records_;
    std::vector<ValuePtr> stack_;
    std::map<std::uint32_t, ValuePtr> memo_;
};

}  // namespace

// Takes only the exact layout checked below. The order matters: the folder prefix must be known
// before the pickle can be found, and the version, byte order and length are checked before it is
// run.
std::optional<CheckpointValues> plain_checkpoint_values(std::string_view bytes, const std::vector<std::string>& keys) {
    const auto records = stored_entries(bytes);
    if (!records) return std::nullopt;
    // One archive folder, holding the pickle, its format's version and the tensors' data.
    std::optional<std::string> prefix;
    for (const auto& [name, data] : *records) {
        const std::size_t slash = name.find('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        // The slash is kept: "archive/data.pkl" gives "archive/", to which the names below and the
        // Unpickler's "data/" are simply appended.
        const std::string folder = name.substr(0, slash + 1);
        if (prefix && *prefix != folder) return std::nullopt;
        prefix = folder;
    }
    if (!prefix) return std::nullopt;
    const auto version = records->find(*prefix + "version");
    const auto pickle = records->find(*prefix + "data.pkl");
    if (version == records->end() || pickle == records->end()) return std::nullopt;
    const std::string_view v = version->second;
    if (!(v == "1" || v == "2" || v == "3" || v == "1\n" || v == "2\n" || v == "3\n")) return std::nullopt;
    // The element readers copy raw bytes, so another byte order would give wrong numbers. An
    // archive without this record is accepted.
    if (const auto order = records->find(*prefix + "byteorder"); order != records->end() && order->second != "little")
        return std::nullopt;
    // A dictionary of a few scalar settings pickles to about a kilobyte. A longer pickle is
    // left to the library: nested deep enough, its values would be taken apart by a
    // recursion deeper than a thread's stack.
    if (pickle->second.size() > MAX_PICKLE_BYTES) return std::nullopt;
    const auto dict = Unpickler(pickle->second, *prefix, *records).run();
    if (!dict) return std::nullopt;
    // Applies to every entry, wanted or not: a single value that is not a scalar tensor rejects
    // the whole checkpoint.
    for (const auto& [key, value] : *dict)
        if (value->kind != Value::Kind::tensor) return std::nullopt;
    CheckpointValues out;
    // Gives one entry per key, in the order asked; a key that is not found keeps the entry's
    // default state. The library's side differs: it stops after the first key without a value.
    for (const std::string& key : keys) {
        CheckpointEntry entry;
        for (const auto& [name, value] : *dict)
            if (name == key) entry = {CheckpointEntry::Kind::value, value->number};
        out.entries.push_back(entry);
    }
    return out;
}

namespace {

#ifndef TSY_MEMATTE_LIBRARY_SIDE
// The build can define another file name; it is looked for in the folder of this library.
#define TSY_MEMATTE_LIBRARY_SIDE "libmematte_checkpoint_library.so"
#endif

struct LibrarySide {
    LibraryValuesFn values = nullptr;
    LibraryBytesFn bytes = nullptr;
};

// The library beside this one that holds the tensor library's side, opened once.
const LibrarySide& library_side() {
    static std::mutex lock;
    static std::optional<LibrarySide> side;
    std::lock_guard<std::mutex> hold(lock);
    // Set only after both symbols are found, so a failed attempt throws and the next call tries
    // again. Once set it does not change, which keeps the returned reference valid after the lock
    // is released.
    if (side) return *side;
    Dl_info self{};
    // The address of a function defined here tells the loader which file this code was loaded
    // from.
    if (::dladdr(reinterpret_cast<void*>(&plain_checkpoint_values), &self) == 0 || !self.dli_fname)
        throw std::runtime_error("cpu engine: the checkpoint reader cannot find its own library");
    std::error_code ec;
    // Resolves symbolic links, so the neighbour is sought beside the real file. If that fails, the
    // loader's path is used as it is.
    std::filesystem::path here = std::filesystem::canonical(self.dli_fname, ec);
    if (ec) here = self.dli_fname;
    const std::filesystem::path file = here.parent_path() / TSY_MEMATTE_LIBRARY_SIDE;
    // RTLD_NOW makes unresolved symbols fail here, where the reason can be reported, and not at a
    // later call. RTLD_LOCAL keeps the library's symbols from serving other libraries. The handle
    // is not closed, as the function pointers depend on it.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error("cpu engine: the tensor library's checkpoint reader " + file.string() +
                                 " could not be opened: " + (why ? why : "no reason given"));
    }
    LibrarySide found;
    found.values = reinterpret_cast<LibraryValuesFn>(::dlsym(handle, LIBRARY_VALUES_SYMBOL));
    found.bytes = reinterpret_cast<LibraryBytesFn>(::dlsym(handle, LIBRARY_BYTES_SYMBOL));
    if (!found.values || !found.bytes)
        throw std::runtime_error("cpu engine: " + file.string() + " is not the tensor library's checkpoint reader");
    side = found;
    return *side;
}

}  // namespace

CheckpointValues library_checkpoint_values(std::string_view bytes, const std::vector<std::string>& keys) {
    CheckpointValues out;
    // Throws when the library cannot be opened, but an unreadable checkpoint or one that is not a
    // dictionary is reported in the result. The C linkage covers only the symbol's name: C++ types
    // cross the call, so both libraries must agree on their layout.
    library_side().values(bytes, keys, out);
    return out;
}

// Keys and values are paired by position and the surplus of the longer list is ignored. Each value
// is written as a float64 scalar tensor.
std::string library_checkpoint_bytes(const std::vector<std::string>& keys, const std::vector<double>& values) {
    std::string out;
    library_side().bytes(keys, values, out);
    return out;
}

}  // namespace tsy::mematte
