// Runs on temporary files and the merge that reads them back: writing a sorted list as a run in
// page-size blocks, readers over runs (buffered or memory-mapped), tournament merge engines of at
// most 16 inputs, incremental mergers that turn a subtree into chunks of a temporary file, and
// the worker threads that fill those chunks in the background.
//
// Threads: a task's thread runs either a run write (input phase) or the fill of the one
// incremental merger that belongs to the task (merge phase). The thread of the last task fills
// the root of a threaded merge and is the only one that joins and restarts the other tasks'
// threads, so the calling thread always joins it first.
#include <pthread.h>

#include <climits>
#include <cstring>

#include "core/global.h"
#include "core/malloc.h"
#include "core/util.h"
#include "os/os.h"
#include "vm/sorter_int.h"

namespace {

constexpr int kTempFileFlags = TAVRIN_OPEN_TEMP_JOURNAL | TAVRIN_OPEN_READ_WRITE | TAVRIN_OPEN_CREATE |
                               TAVRIN_OPEN_EXCLUSIVE | TAVRIN_OPEN_DELETE_ON_CLOSE;
constexpr i64 kTempFileMapHint = 0x7fff0000;
constexpr int kFanIn = 16;
constexpr int kFirstAssembly = 128;

// ---------------------------------------------------------------- temporary files

// Grows a file that will be read through a mapping to `size` up front, and maps it once, so that
// later mappings cover what is written.
void extendFile(const VdbeSorter* sorter, tavrin3_file* file, i64 size) {
  if (size > sorter->mmapLimit || size > INT_MAX || file->methods->version < 3) return;
  int chunk = 4096;
  tavrin3OsFileControlHint(file, TAVRIN_FILECTL_CHUNK_SIZE, &chunk);
  tavrin3OsFileControlHint(file, TAVRIN_FILECTL_SIZE_HINT, &size);
  void* p = nullptr;
  if (tavrin3OsFetch(file, 0, static_cast<int>(size), &p) == TAVRIN_OK && p) (void)tavrin3OsUnfetch(file, 0, p);
}

int openTempFile(const VdbeSorter* sorter, i64 extend, tavrin3_file** out) {
  const int rc = tavrin3OsOpenMalloc(sorter->vfs, nullptr, out, kTempFileFlags, nullptr);
  if (rc != TAVRIN_OK) return rc;
  i64 mapLimit = kTempFileMapHint;
  tavrin3OsFileControlHint(*out, TAVRIN_FILECTL_MAP_SIZE, &mapLimit);
  if (extend > 0) extendFile(sorter, *out, extend);
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- writing

// Writes a byte stream to a file through one page-size buffer whose flushes fall on page
// boundaries of the file. The first error sticks; later writes do nothing.
struct PmaWriter {
  int rc = TAVRIN_OK;
  u8* buffer = nullptr;
  int pageSize = 0;
  int bufStart = 0;
  int bufEnd = 0;
  i64 writeOffset = 0;  // file offset of buffer[0]
  tavrin3_file* file = nullptr;

  PmaWriter(tavrin3_file* f, int size, i64 start) : pageSize(size), file(f) {
    buffer = static_cast<u8*>(tavrin3Malloc(static_cast<u64>(size)));
    if (!buffer) {
      rc = TAVRIN_NO_MEMORY;
      return;
    }
    bufStart = bufEnd = static_cast<int>(start % size);
    writeOffset = start - bufStart;
  }
  ~PmaWriter() { tavrin3DbFree(nullptr, buffer); }
  PmaWriter(const PmaWriter&) = delete;
  PmaWriter& operator=(const PmaWriter&) = delete;

  void write(const u8* data, i64 n) {
    while (n > 0 && rc == TAVRIN_OK) {
      const i64 room = pageSize - bufEnd;
      const int copy = static_cast<int>(n < room ? n : room);
      std::memcpy(buffer + bufEnd, data, static_cast<size_t>(copy));
      bufEnd += copy;
      data += copy;
      n -= copy;
      if (bufEnd == pageSize) {
        rc = tavrin3OsWrite(file, buffer + bufStart, bufEnd - bufStart, writeOffset + bufStart);
        bufStart = bufEnd = 0;
        writeOffset += pageSize;
      }
    }
  }
  void writeVarint(u64 v) {
    u8 bytes[kMaxVarintLen];
    write(bytes, tavrin3PutVarint(bytes, v));
  }
  // Writes what is buffered; *end receives the offset just past the stream.
  int finish(i64* end) {
    if (rc == TAVRIN_OK && bufEnd > bufStart) {
      rc = tavrin3OsWrite(file, buffer + bufStart, bufEnd - bufStart, writeOffset + bufStart);
    }
    if (rc == TAVRIN_OK) *end = writeOffset + bufEnd;
    return rc;
  }
};

// ---------------------------------------------------------------- reading

int corruptRun() { return TAVRIN_CORRUPT_BKPT; }

void readerUnmap(PmaReader* r) {
  if (r->map) {
    (void)tavrin3OsUnfetch(r->file, 0, const_cast<u8*>(r->map));
    r->map = nullptr;
    r->mapSize = 0;
  }
}

// The reader reached its end: drops its file, mapping and buffers (not its merger).
void readerEnd(PmaReader* r) {
  readerUnmap(r);
  tavrin3DbFree(nullptr, r->buffer);
  tavrin3DbFree(nullptr, r->assembly);
  IncrMerger* incr = r->incr;
  *r = PmaReader{};
  r->incr = incr;
}

void incrFree(IncrMerger* incr);

void readerFree(PmaReader* r) {
  readerEnd(r);
  incrFree(r->incr);
  r->incr = nullptr;
}

// Points the reader at `offset` of `file`, reading up to f->end: through a mapping when the file
// ends within the sorter's mapping limit, else through a page buffer (a first block that starts
// mid-page is read now, so that later reads are page aligned).
int readerSeek(const VdbeSorter* sorter, PmaReader* r, const SorterTempFile* f, i64 offset) {
  readerUnmap(r);
  r->file = f->file;
  r->readOffset = offset;
  r->endOffset = f->end;
  r->key = nullptr;
  r->keyLength = 0;
  if (f->end > 0 && f->end <= sorter->mmapLimit && f->end <= INT_MAX && r->file->methods->version >= 3) {
    void* map = nullptr;
    const int rc = tavrin3OsFetch(r->file, 0, static_cast<int>(f->end), &map);
    if (rc != TAVRIN_OK) return rc;
    if (map) {
      r->map = static_cast<const u8*>(map);
      r->mapSize = f->end;
      return TAVRIN_OK;
    }
  }
  const int pageSize = sorter->pageSize;
  if (!r->buffer) {
    r->buffer = static_cast<u8*>(tavrin3Malloc(static_cast<u64>(pageSize)));
    if (!r->buffer) return TAVRIN_NO_MEMORY;
  }
  const int bufOffset = static_cast<int>(offset % pageSize);
  if (bufOffset) {
    i64 n = pageSize - bufOffset;
    if (n > f->end - offset) n = f->end - offset;
    if (n > 0) return tavrin3OsRead(r->file, r->buffer + bufOffset, static_cast<int>(n), offset);
  }
  return TAVRIN_OK;
}

// *out = the next n bytes (valid until the next read).
int readerBytes(const VdbeSorter* sorter, PmaReader* r, int n, const u8** out) {
  if (n < 0 || r->readOffset + n > r->endOffset) return corruptRun();
  if (r->map) {
    *out = r->map + r->readOffset;
    r->readOffset += n;
    return TAVRIN_OK;
  }
  if (n == 0) {
    *out = r->buffer;
    return TAVRIN_OK;
  }
  const int pageSize = sorter->pageSize;
  const int bufOffset = static_cast<int>(r->readOffset % pageSize);
  i64 avail = r->endOffset - r->readOffset;
  if (avail > pageSize - bufOffset) avail = pageSize - bufOffset;
  if (bufOffset == 0) {
    const int rc = tavrin3OsRead(r->file, r->buffer, static_cast<int>(avail), r->readOffset);
    if (rc != TAVRIN_OK) return rc;
  }
  if (n <= avail) {
    *out = r->buffer + bufOffset;
    r->readOffset += n;
    return TAVRIN_OK;
  }
  // The bytes cross into later blocks: put them together in the assembly buffer.
  if (r->assemblySize < n) {
    i64 size = r->assemblySize ? r->assemblySize : kFirstAssembly;
    while (size < n) size *= 2;
    if (size > INT_MAX) size = n;
    auto* grown = static_cast<u8*>(tavrin3Realloc(r->assembly, static_cast<u64>(size)));
    if (!grown) return TAVRIN_NO_MEMORY;
    r->assembly = grown;
    r->assemblySize = static_cast<int>(size);
  }
  std::memcpy(r->assembly, r->buffer + bufOffset, static_cast<size_t>(avail));
  r->readOffset += avail;
  int copied = static_cast<int>(avail);
  while (copied < n) {
    // Page aligned from here: each read takes a whole block or what remains of the stream.
    const int want = n - copied < pageSize ? n - copied : pageSize;
    const u8* part;
    const int rc = readerBytes(sorter, r, want, &part);
    if (rc != TAVRIN_OK) return rc;
    std::memcpy(r->assembly + copied, part, static_cast<size_t>(want));
    copied += want;
  }
  *out = r->assembly;
  return TAVRIN_OK;
}

int readerVarint(const VdbeSorter* sorter, PmaReader* r, u64* v) {
  const i64 left = r->endOffset - r->readOffset;
  const u32 limit = static_cast<u32>(left < kMaxVarintLen ? (left > 0 ? left : 0) : kMaxVarintLen);
  if (r->map) {
    const u8 n = tavrin3GetVarintBounded(r->map + r->readOffset, limit, v);
    if (n == 0) return corruptRun();
    r->readOffset += n;
    return TAVRIN_OK;
  }
  const int pageSize = sorter->pageSize;
  const int bufOffset = static_cast<int>(r->readOffset % pageSize);
  if (bufOffset) {
    const u32 inBlock = static_cast<u32>(pageSize - bufOffset);
    const u8 n = tavrin3GetVarintBounded(r->buffer + bufOffset, limit < inBlock ? limit : inBlock, v);
    if (n) {
      r->readOffset += n;
      return TAVRIN_OK;
    }
  }
  // At a block boundary or crossing one: byte by byte.
  u8 bytes[kMaxVarintLen];
  for (u32 i = 0; i < limit; i++) {
    const u8* b = nullptr;
    const int rc = readerBytes(sorter, r, 1, &b);
    if (rc != TAVRIN_OK) return rc;
    bytes[i] = *b;
    if (!(bytes[i] & 0x80) || i == kMaxVarintLen - 1) {
      tavrin3GetVarint(bytes, v);
      return TAVRIN_OK;
    }
  }
  return corruptRun();
}

int incrSwap(IncrMerger* incr, bool* eof);

// Moves to the next record; at the end of the stream the reader ends (file null). A reader fed by
// a merger asks it for the next chunk first.
int readerNext(PmaReader* r, const VdbeSorter* sorter) {
  if (r->incr && r->readOffset >= r->endOffset) {
    // The mapping of the chunk just read must go before a worker rewrites that file.
    readerUnmap(r);
    bool eof = false;
    int rc = incrSwap(r->incr, &eof);
    if (rc != TAVRIN_OK) return rc;
    if (eof) {
      readerEnd(r);
      return TAVRIN_OK;
    }
    rc = readerSeek(sorter, r, &r->incr->files[0], r->incr->startOffset);
    if (rc != TAVRIN_OK) return rc;
  }
  if (!r->file || r->readOffset >= r->endOffset) {
    readerEnd(r);
    return TAVRIN_OK;
  }
  u64 length;
  int rc = readerVarint(sorter, r, &length);
  if (rc != TAVRIN_OK) return rc;
  if (length > static_cast<u64>(r->endOffset - r->readOffset)) return corruptRun();
  rc = readerBytes(sorter, r, static_cast<int>(length), &r->key);
  if (rc != TAVRIN_OK) return rc;
  r->keyLength = static_cast<int>(length);
  return TAVRIN_OK;
}

// Positions a reader on the run starting at *offset of the task's run file and reads its first
// record; *offset moves past the run.
int readerInitRun(SorterTask* task, PmaReader* r, i64* offset) {
  const VdbeSorter* sorter = task->sorter;
  int rc = readerSeek(sorter, r, &task->file, *offset);
  if (rc != TAVRIN_OK) return rc;
  u64 runLength;
  rc = readerVarint(sorter, r, &runLength);
  if (rc != TAVRIN_OK) return rc;
  if (runLength > static_cast<u64>(task->file.end - r->readOffset)) return corruptRun();
  r->endOffset = r->readOffset + static_cast<i64>(runLength);
  *offset = r->endOffset;
  return readerNext(r, sorter);
}

// ---------------------------------------------------------------- merge engines

MergeEngine* engineNew(SorterTask* task, int inputs) {
  int n = 2;
  while (n < inputs) n *= 2;
  const u64 bytes = sizeof(MergeEngine) + sizeof(PmaReader) * static_cast<u64>(n) + sizeof(int) * static_cast<u64>(n);
  auto* e = static_cast<MergeEngine*>(tavrin3MallocZero(bytes));
  if (!e) return nullptr;
  e->treeSize = n;
  e->task = task;
  e->readers = reinterpret_cast<PmaReader*>(e + 1);
  e->tree = reinterpret_cast<int*>(e->readers + n);
  return e;
}

void engineFree(MergeEngine* e) {
  if (!e) return;
  for (int i = 0; i < e->treeSize; i++) readerFree(&e->readers[i]);
  tavrin3DbFree(nullptr, e);
}

inline int childWinner(const MergeEngine* e, int node) {
  return node >= e->treeSize ? node - e->treeSize : e->tree[node];
}

// The smaller of readers a < b; a reader at end loses, equal keys go to the lower index.
int pickWinner(MergeEngine* e, int a, int b) {
  const PmaReader* ra = &e->readers[a];
  const PmaReader* rb = &e->readers[b];
  if (!ra->file) return b;
  if (!rb->file) return a;
  bool cached = false;
  SorterTask* task = e->task;
  return task->compare(task, &cached, ra->key, ra->keyLength, rb->key, rb->keyLength) <= 0 ? a : b;
}

int incrReaderFirst(PmaReader* r, const VdbeSorter* sorter);
int incrStartBackground(IncrMerger* incr);

// Primes every merger below the engine (background ones first, so that they fill in parallel)
// and builds the tournament.
int engineInit(MergeEngine* e) {
  const VdbeSorter* sorter = e->task->sorter;
  for (int i = 0; i < e->treeSize; i++) {
    IncrMerger* incr = e->readers[i].incr;
    if (incr && incr->useThread && !incr->started) {
      const int rc = incrStartBackground(incr);
      if (rc != TAVRIN_OK) return rc;
    }
  }
  for (int i = 0; i < e->treeSize; i++) {
    if (e->readers[i].incr) {
      const int rc = incrReaderFirst(&e->readers[i], sorter);
      if (rc != TAVRIN_OK) return rc;
    }
  }
  for (int i = e->treeSize - 1; i >= 1; i--) {
    e->tree[i] = pickWinner(e, childWinner(e, 2 * i), childWinner(e, 2 * i + 1));
  }
  return TAVRIN_OK;
}

// Advances the reader holding the smallest key and replays its path to the root. The new key of
// that reader is compared with each sibling's winner, so it is decoded at most once per change
// of winner.
int engineStep(MergeEngine* e) {
  SorterTask* task = e->task;
  const int first = e->tree[1];
  const int rc = readerNext(&e->readers[first], task->sorter);
  if (rc != TAVRIN_OK) return rc;
  int winner = first;
  bool cached = false;
  for (int node = e->treeSize + first; node > 1; node /= 2) {
    const int other = childWinner(e, node ^ 1);
    const PmaReader* rw = &e->readers[winner];
    const PmaReader* ro = &e->readers[other];
    if (ro->file) {
      bool takeOther = !rw->file;
      if (!takeOther) {
        const int res = task->compare(task, &cached, ro->key, ro->keyLength, rw->key, rw->keyLength);
        takeOther = res < 0 || (res == 0 && other < winner);
      }
      if (takeOther) {
        winner = other;
        cached = false;
      }
    }
    e->tree[node / 2] = winner;
  }
  return TAVRIN_OK;
}

inline const PmaReader* engineTop(const MergeEngine* e) { return &e->readers[e->tree[1]]; }

// A level-0 engine over `count` consecutive runs of the task's run file from *offset.
int engineLevel0(SorterTask* task, int count, i64* offset, MergeEngine** out) {
  *out = nullptr;
  MergeEngine* e = engineNew(task, count);
  if (!e) return TAVRIN_NO_MEMORY;
  for (int i = 0; i < count; i++) {
    const int rc = readerInitRun(task, &e->readers[i], offset);
    if (rc != TAVRIN_OK) {
      engineFree(e);
      return rc;
    }
  }
  *out = e;
  return TAVRIN_OK;
}

// ---------------------------------------------------------------- incremental mergers

// Takes ownership of `merger` (freed with the new merger, or now when allocation fails).
int incrNew(SorterTask* task, MergeEngine* merger, IncrMerger** out) {
  *out = nullptr;
  auto* incr = static_cast<IncrMerger*>(tavrin3MallocZero(sizeof(IncrMerger)));
  if (!incr) {
    engineFree(merger);
    return TAVRIN_NO_MEMORY;
  }
  const VdbeSorter* sorter = task->sorter;
  incr->task = task;
  incr->merger = merger;
  const i64 half = sorter->maxRunBytes / 2;
  incr->chunkBytes = sorter->maxKeyBytes + 9 > half ? sorter->maxKeyBytes + 9 : half;
  // Without a thread the merger fills and reads back its own region of the task's merge file.
  incr->startOffset = task->mergeFile.end;
  task->mergeFile.end += incr->chunkBytes;
  *out = incr;
  return TAVRIN_OK;
}

// The merger gets two temporary files of its own, filled by its task's thread.
void incrSetThreaded(IncrMerger* incr) {
  SorterTask* task = incr->task;
  // Its region of the merge file was the last one reserved: give it back.
  if (incr->startOffset + incr->chunkBytes == task->mergeFile.end) task->mergeFile.end = incr->startOffset;
  incr->useThread = 1;
  incr->startOffset = 0;
}

void incrFree(IncrMerger* incr) {
  if (!incr) return;
  engineFree(incr->merger);
  if (incr->useThread) {
    tavrin3OsCloseFree(incr->files[0].file);
    tavrin3OsCloseFree(incr->files[1].file);
  }
  tavrin3DbFree(nullptr, incr);
}

// Writes the next chunk of the merge into files[1]: length-prefixed records up to chunkBytes.
int incrFill(IncrMerger* incr) {
  SorterTask* task = incr->task;
  const VdbeSorter* sorter = task->sorter;
  SorterTempFile* out = &incr->files[1];
  int rc = TAVRIN_OK;
  if (incr->useThread) {
    if (!out->file) rc = openTempFile(sorter, incr->chunkBytes, &out->file);
  } else {
    // Every region is reserved by now: size the file for all of them, so that one mapping can
    // serve every reader of the file.
    if (!task->mergeFile.file) rc = openTempFile(sorter, task->mergeFile.end, &task->mergeFile.file);
    out->file = task->mergeFile.file;
  }
  if (rc != TAVRIN_OK) return rc;
  out->end = incr->startOffset;
  MergeEngine* e = incr->merger;
  PmaWriter writer(out->file, sorter->pageSize, incr->startOffset);
  i64 written = 0;
  while (writer.rc == TAVRIN_OK) {
    const PmaReader* top = engineTop(e);
    if (!top->file) break;
    const i64 need = tavrin3VarintLen(static_cast<u64>(top->keyLength)) + top->keyLength;
    if (written + need > incr->chunkBytes) break;
    writer.writeVarint(static_cast<u64>(top->keyLength));
    writer.write(top->key, top->keyLength);
    written += need;
    rc = engineStep(e);
    if (rc != TAVRIN_OK) return rc;
  }
  return writer.finish(&out->end);
}

int incrFillWork(void* arg) { return incrFill(static_cast<IncrMerger*>(arg)); }

int incrInitWork(void* arg) {
  auto* incr = static_cast<IncrMerger*>(arg);
  const int rc = engineInit(incr->merger);
  if (rc != TAVRIN_OK) return rc;
  return incrFill(incr);
}

// Starts priming a threaded merger: its subtree and first chunk are built on its task's thread.
int incrStartBackground(IncrMerger* incr) {
  incr->started = 1;
  return vdbeSorterStartThread(incr->task, incrInitWork, incr);
}

// The reader finished files[0]: the filled chunk becomes the one read, and the next fill begins.
int incrSwap(IncrMerger* incr, bool* eof) {
  *eof = false;
  if (incr->eof) {
    *eof = true;
    return TAVRIN_OK;
  }
  if (incr->useThread) {
    int rc = vdbeSorterJoinThread(incr->task);
    if (rc != TAVRIN_OK) return rc;
    const SorterTempFile t = incr->files[0];
    incr->files[0] = incr->files[1];
    incr->files[1] = t;
    if (incr->files[0].end == 0) {
      incr->eof = 1;
      *eof = true;
      return TAVRIN_OK;
    }
    return vdbeSorterStartThread(incr->task, incrFillWork, incr);
  }
  const int rc = incrFill(incr);
  if (rc != TAVRIN_OK) return rc;
  incr->files[0] = incr->files[1];
  if (incr->files[0].end == incr->startOffset) {
    incr->eof = 1;
    *eof = true;
  }
  return TAVRIN_OK;
}

// First chunk of a reader fed by a merger (a threaded one was started by incrStartBackground).
int incrReaderFirst(PmaReader* r, const VdbeSorter* sorter) {
  IncrMerger* incr = r->incr;
  if (!incr->useThread) {
    const int rc = engineInit(incr->merger);
    if (rc != TAVRIN_OK) return rc;
  } else if (!incr->started) {
    const int rc = incrStartBackground(incr);
    if (rc != TAVRIN_OK) return rc;
  }
  r->readOffset = r->endOffset = 0;
  return readerNext(r, sorter);
}

// ---------------------------------------------------------------- the tree of one task

// Puts `leaf` in the place of leaf number `seq` of a tree `depth` levels above the leaves,
// creating the inner engines on the way.
int addToTree(SorterTask* task, int depth, int seq, MergeEngine* root, IncrMerger* leaf) {
  MergeEngine* e = root;
  int divisor = 1;
  for (int i = 1; i < depth; i++) divisor *= kFanIn;
  for (int level = depth - 1; level >= 1; level--) {
    PmaReader* r = &e->readers[(seq / divisor) % kFanIn];
    if (!r->incr) {
      MergeEngine* inner = engineNew(task, kFanIn);
      if (!inner) {
        incrFree(leaf);
        return TAVRIN_NO_MEMORY;
      }
      const int rc = incrNew(task, inner, &r->incr);
      if (rc != TAVRIN_OK) {
        incrFree(leaf);
        return rc;
      }
    }
    e = r->incr->merger;
    divisor /= kFanIn;
  }
  e->readers[seq % kFanIn].incr = leaf;
  return TAVRIN_OK;
}

// The merge of every run of one task: one level-0 engine for up to 16 runs; otherwise a tree of
// engines of fan-in 16 whose leaves are level-0 engines behind incremental mergers.
int taskTree(SorterTask* task, MergeEngine** out) {
  *out = nullptr;
  const int runs = task->runCount;
  i64 offset = 0;
  if (runs <= kFanIn) return engineLevel0(task, runs, &offset, out);
  int depth = 1;
  for (i64 reach = kFanIn * kFanIn; reach < runs; reach *= kFanIn) depth++;
  MergeEngine* root = engineNew(task, kFanIn);
  if (!root) return TAVRIN_NO_MEMORY;
  for (int seq = 0; seq * kFanIn < runs; seq++) {
    const int count = runs - seq * kFanIn < kFanIn ? runs - seq * kFanIn : kFanIn;
    MergeEngine* leafEngine;
    int rc = engineLevel0(task, count, &offset, &leafEngine);
    IncrMerger* leaf = nullptr;
    if (rc == TAVRIN_OK) rc = incrNew(task, leafEngine, &leaf);
    if (rc == TAVRIN_OK) rc = addToTree(task, depth, seq, root, leaf);
    if (rc != TAVRIN_OK) {
      engineFree(root);
      return rc;
    }
  }
  *out = root;
  return TAVRIN_OK;
}

void* threadMain(void* arg) {
  auto* task = static_cast<SorterTask*>(arg);
  task->workRc = task->work(task->workArg);
  __atomic_store_n(&task->done, 1, __ATOMIC_RELEASE);
  return nullptr;
}

}  // namespace

int vdbeSorterListToPMA(SorterTask* task, SorterEntryList* list) {
  const VdbeSorter* sorter = task->sorter;
  int rc = TAVRIN_OK;
  if (!task->file.file) {
    rc = openTempFile(sorter, 0, &task->file.file);
    task->file.end = 0;
    if (rc != TAVRIN_OK) return rc;
  }
  const i64 runEnd = task->file.end + list->runBytes + kMaxVarintLen;
  if (runEnd <= sorter->mmapLimit) extendFile(sorter, task->file.file, runEnd);
  rc = vdbeSorterSort(task, list);
  if (rc != TAVRIN_OK) return rc;
  PmaWriter writer(task->file.file, sorter->pageSize, task->file.end);
  writer.writeVarint(static_cast<u64>(list->runBytes));
  // Every entry is consumed, even after a failed write, so that nothing is left half-owned.
  for (SorterEntry* p = list->head; p;) {
    SorterEntry* next = p->link.next;
    writer.writeVarint(static_cast<u64>(p->recordLength));
    writer.write(p->record(), p->recordLength);
    if (!vdbeSorterInBuffer(sorter, list, p)) tavrin3DbFree(nullptr, p);
    p = next;
    list->head = next;
  }
  list->runBytes = 0;
  rc = writer.finish(&task->file.end);
  if (rc == TAVRIN_OK) task->runCount++;
  return rc;
}

int vdbeSorterStartThread(SorterTask* task, int (*work)(void*), void* arg) {
  task->work = work;
  task->workArg = arg;
  task->workRc = TAVRIN_OK;
  __atomic_store_n(&task->done, 0, __ATOMIC_RELAXED);
  bool refused = false;
  for (int left = tavrin3SorterThreadFaults.load(); left > 0;) {
    if (tavrin3SorterThreadFaults.compare_exchange_weak(left, left - 1)) {
      refused = true;
      break;
    }
  }
  if (!refused && pthread_create(&task->thread, nullptr, threadMain, task) == 0) {
    task->hasThread = 1;
    return TAVRIN_OK;
  }
  // No thread: the work is done here and now.
  const int rc = work(arg);
  __atomic_store_n(&task->done, 1, __ATOMIC_RELAXED);
  return rc;
}

int vdbeSorterJoinThread(SorterTask* task) {
  if (!task->hasThread) return TAVRIN_OK;
  pthread_join(task->thread, nullptr);
  task->hasThread = 0;
  return task->workRc;
}

int vdbeSorterSetupMerge(VdbeSorter* sorter) {
  if (sorter->taskCount == 1) {
    SorterTask* task = &sorter->tasks[0];
    int rc = taskTree(task, &sorter->merger);
    if (rc == TAVRIN_OK) rc = engineInit(sorter->merger);
    return rc;
  }
  // One subtree per task, each behind a merger filled by that task's thread (the last task's by
  // whoever reads it), merged by a root whose chunks the last task's thread fills.
  SorterTask* last = &sorter->tasks[sorter->taskCount - 1];
  MergeEngine* root = engineNew(last, sorter->taskCount);
  if (!root) return TAVRIN_NO_MEMORY;
  auto* reader = static_cast<PmaReader*>(tavrin3MallocZero(sizeof(PmaReader)));
  if (!reader) {
    engineFree(root);
    return TAVRIN_NO_MEMORY;
  }
  int rc = incrNew(last, root, &reader->incr);
  sorter->reader = reader;
  if (rc != TAVRIN_OK) return rc;
  incrSetThreaded(reader->incr);
  for (int i = 0; i < sorter->taskCount && rc == TAVRIN_OK; i++) {
    SorterTask* task = &sorter->tasks[i];
    if (task->runCount == 0) continue;
    MergeEngine* tree;
    rc = taskTree(task, &tree);
    if (rc == TAVRIN_OK) rc = incrNew(task, tree, &root->readers[i].incr);
    if (rc == TAVRIN_OK && i < sorter->taskCount - 1) incrSetThreaded(root->readers[i].incr);
  }
  if (rc == TAVRIN_OK) rc = incrReaderFirst(reader, sorter);
  return rc;
}

int vdbeSorterMergeNext(VdbeSorter* sorter, int* eof) {
  int rc;
  if (sorter->merger) {
    rc = engineStep(sorter->merger);
    *eof = engineTop(sorter->merger)->file == nullptr;
  } else {
    rc = readerNext(sorter->reader, sorter);
    *eof = sorter->reader->file == nullptr;
  }
  return rc;
}

const u8* vdbeSorterMergeKey(const VdbeSorter* sorter, int* length) {
  const PmaReader* r = sorter->merger ? engineTop(sorter->merger) : sorter->reader;
  if (!r || !r->file) {
    *length = 0;
    return nullptr;
  }
  *length = r->keyLength;
  return r->key;
}

void vdbeSorterFreeMerge(VdbeSorter* sorter) {
  if (sorter->reader) {
    readerFree(sorter->reader);
    tavrin3DbFree(nullptr, sorter->reader);
    sorter->reader = nullptr;
  }
  engineFree(sorter->merger);
  sorter->merger = nullptr;
}

void vdbeSorterTaskCleanup(SorterTask* task) {
  tavrin3VdbeFreeUnpackedKey(nullptr, task->scratch);
  task->scratch = nullptr;
  if (task->list.buffer) {
    tavrin3DbFree(nullptr, task->list.buffer);
  } else {
    for (SorterEntry* p = task->list.head; p;) {
      SorterEntry* next = p->link.next;
      tavrin3DbFree(nullptr, p);
      p = next;
    }
  }
  task->list = SorterEntryList{};
  task->runCount = 0;
  tavrin3OsCloseFree(task->file.file);
  tavrin3OsCloseFree(task->mergeFile.file);
  task->file = SorterTempFile{};
  task->mergeFile = SorterTempFile{};
  task->done = 0;
  task->workRc = TAVRIN_OK;
}
