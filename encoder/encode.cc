#include "encode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "effort.h"
#include "rate_control.h"
#include "reader.h"
#include "tools/vbv_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace mpeg2encode {
namespace {

std::mutex g_log_mutex;
std::string g_last_libav_error;  // Guarded by g_log_mutex.

// av_log callback: slice threads may log concurrently, hence the mutex.
void KeepLastError(void* /*avcl*/, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  vsnprintf(line, sizeof(line), fmt, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_last_libav_error = text;
}

// `what` followed by libavcodec's own explanation, if it gave one.
std::string LibavError(const std::string& what, int code) {
  std::string detail;
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    detail = g_last_libav_error;
  }
  if (detail.empty()) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    detail = text;
  }
  return what + ": " + detail;
}

// libavcodec codes at most 16 B pictures in a row (MAX_B_FRAMES) and quietly
// uses 16 when asked for more; the group's picture types must follow what
// it really does.
constexpr int kMaxBFrames = 16;

// Distance between anchors within a group as coded: M, capped by the B
// picture limit. The frame ranges of the groups still use M itself.
int CodedAnchorDistance(const EncoderParams& params) {
  return std::min(params.anchor_distance, kMaxBFrames + 1);
}

struct CodecContextDeleter {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// GOP time code "hh:mm:ss:ff" of source frame `frame`, so the time codes of
// concatenated groups run on instead of restarting at zero in every group.
std::string TimeCode(int64_t frame, const EncoderParams& params) {
  const strovan::FrameRateCode& rate = params.rate.coded;
  const int64_t fps = std::max<int64_t>(1, (rate.num + rate.den / 2) / rate.den);
  char text[32];
  snprintf(text, sizeof(text), "%02d:%02d:%02d:%02d",
           static_cast<int>(frame / (fps * 3600) % 24),
           static_cast<int>(frame / (fps * 60) % 60),
           static_cast<int>(frame / fps % 60), static_cast<int>(frame % fps));
  return text;
}

// Opens the encoder for a group of `range.count()` pictures, held to
// `plan`'s buffer from `rule`'s start when the plan holds one.
StatusOr<CodecContextPtr> OpenEncoder(const EncoderParams& params,
                                      const FrameRange& range,
                                      const BufferPlan& plan,
                                      const BufferRule& rule) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  if (codec == nullptr) {
    return Status::Error("this libavcodec has no MPEG-2 video encoder");
  }
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Status::Error("out of memory allocating the encoder");
  ctx->width = params.width;
  ctx->height = params.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // The frames are already those of the coded rate.
  ctx->framerate = AVRational{params.rate.coded.num, params.rate.coded.den};
  ctx->time_base = AVRational{params.rate.coded.den, params.rate.coded.num};
  ctx->bit_rate = params.bit_rate;
  // Main profile at the lowest level that holds the stream, with the
  // rate and buffer of `plan` (the level's largest unless lines 13-15 say
  // otherwise). libavcodec keeps its own model of the buffer from the
  // rule's start: it codes a picture again at a coarser quantiser when it
  // would not fit the buffer, stuffs when the buffer would spill at
  // constant rate, and codes vbv_delay then. The header signals exactly
  // these values (multiples of its units).
  ctx->profile = FF_PROFILE_MPEG2_MAIN;
  ctx->level = params.level->code;
  ctx->rc_max_rate = plan.bit_rate;
  // Its model adds a whole number of bits per frame, up to one less than
  // the stream brings, so it would stuff a few bits too late: it is given a
  // buffer smaller by more than it can fall behind in a group. The header
  // still signals the whole buffer (rounded up to 16384 bits).
  ctx->rc_buffer_size =
      static_cast<int>(plan.buffer_bits - std::min<int64_t>(range.count() + 64, 8192));
  ctx->rc_initial_buffer_occupancy = static_cast<int>(rule.start_bits);
  ctx->bit_rate = plan.constant_rate ? plan.bit_rate : std::min(params.bit_rate, plan.bit_rate);
  if (plan.constant_rate) ctx->rc_min_rate = plan.bit_rate;
  // libavcodec writes the aspect code whose sample shape is nearest.
  int sar_num = 1, sar_den = 1;
  strovan::AspectCodeSampleRatio(params.aspect_code, params.width,
                                 params.height, &sar_num, &sar_den);
  ctx->sample_aspect_ratio = AVRational{sar_num, sar_den};
  if (params.field_order != strovan::FieldOrder::kProgressive) {
    // An interlaced sequence: field or frame DCT and motion per macroblock;
    // each frame says which field comes first.
    ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    ctx->field_order = params.field_order == strovan::FieldOrder::kTopFirst
                           ? AV_FIELD_TT
                           : AV_FIELD_BB;
  }
  // One closed GOP per process: the first picture is the group's only I
  // picture and no B picture looks across the group boundary.
  ctx->gop_size = static_cast<int>(std::min<int64_t>(range.count(), 1 << 30));
  ctx->max_b_frames = CodedAnchorDistance(params) - 1;
  ctx->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  // GroupRateControl picks each picture's quantiser; libavcodec's own rate
  // control cannot reach the bit rate within one short group.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 8;
  // Slice threads: line 8's count, or the CPUs the process may use (the
  // caller resolves 0). Nodes that share a machine do better with fewer
  // each.
  ctx->thread_count = params.threads;
  ctx->thread_type = FF_THREAD_SLICE;

  AVDictionary* options = nullptr;
  // Closed GOPs need scene-change I pictures switched off; a group has
  // exactly one I picture anyway.
  av_dict_set(&options, "sc_threshold", "1000000000", 0);
  av_dict_set(&options, "gop_timecode", TimeCode(range.first, params).c_str(),
              0);
  if (!AddEffortOptions(EffortLevel(params.effort), &options)) {
    av_dict_free(&options);
    return Status::Error("out of memory setting the encoder's options");
  }
  const int ret = avcodec_open2(ctx.get(), codec, &options);
  // avcodec_open2 leaves the options it does not know: a level naming one
  // this libavcodec lacks must not pass for that level.
  const AVDictionaryEntry* unknown = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  const std::string unknown_name = unknown != nullptr ? unknown->key : "";
  av_dict_free(&options);
  if (ret >= 0 && !unknown_name.empty()) {
    return Status::Error("this libavcodec's MPEG-2 encoder has no option \"" + unknown_name +
                         "\" (effort " + std::to_string(EffortLevel(params.effort)) + ")");
  }
  if (ret < 0) {
    return Status::Error(LibavError(
        "cannot open the MPEG-2 encoder for " + std::to_string(params.width) +
            "x" + std::to_string(params.height) + " at " +
            strovan::RateText(params.rate.coded.num, params.rate.coded.den) +
            " fps, " +
            std::to_string(params.bit_rate) + " bit/s",
        ret));
  }
  return ctx;
}

const char* PictureTypeName(int type) {
  switch (type) {
    case AV_PICTURE_TYPE_I:
      return "I";
    case AV_PICTURE_TYPE_P:
      return "P";
    case AV_PICTURE_TYPE_B:
      return "B";
    default:
      return "?";
  }
}

// Zero bytes at the end of `packet` beyond the one that may close its last
// slice: the stuffing libavcodec adds to keep a constant-rate buffer from
// spilling. Slice data never ends in two zero bytes.
int64_t StuffingBytes(const AVPacket* packet) {
  int64_t zeros = 0;
  while (zeros < packet->size && packet->data[packet->size - 1 - zeros] == 0) ++zeros;
  return std::max<int64_t>(zeros - 1, 0);
}

// One picture as coded, by display index within the group.
struct CodedPicture {
  int64_t index = 0;
  int64_t bits = 0;
  double quantiser = 0;
  int64_t stuffing_bits = 0;
};

// Appends every packet the encoder has ready to `stream`, noting each
// picture in `result` and `coded`.
Status DrainPackets(AVCodecContext* ctx, AVPacket* packet,
                    const FrameRange& range, std::string* stream,
                    GroupRateControl* rate_control, GroupResult* result,
                    std::vector<CodedPicture>* coded) {
  for (;;) {
    const int ret = avcodec_receive_packet(ctx, packet);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return Status();
    if (ret < 0) {
      return Status::Error(LibavError("MPEG-2 encoding failed", ret));
    }
    stream->append(reinterpret_cast<const char*>(packet->data),
                   static_cast<size_t>(packet->size));
    result->pictures++;
    result->bytes += packet->size;

    size_t stats_size = 0;
    const uint8_t* stats =
        av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &stats_size);
    const double qscale =
        stats_size >= 5 ? AV_RL32(stats) / double{FF_QP2LAMBDA} : 0.0;
    const int type =
        stats_size >= 5 ? int{stats[4]} : int{AV_PICTURE_TYPE_NONE};
    if (packet->pts >= 0 && packet->pts < range.count()) {
      const CodedPicture picture{packet->pts, int64_t{packet->size} * 8, qscale,
                                 8 * StuffingBytes(packet)};
      rate_control->Report(picture.index, picture.bits, picture.quantiser,
                           picture.stuffing_bits);
      coded->push_back(picture);
    }
    char line[96];
    snprintf(line, sizeof(line), "%lld %s %d %.2f\n",
             static_cast<long long>(range.first + packet->pts),
             PictureTypeName(type), packet->size, qscale);
    result->picture_report += line;
    av_packet_unref(packet);
  }
}

// The probe codes kProbeBands bands of kProbeBandRows macroblock rows,
// spread evenly over the picture, each half the picture's width, the left
// and right halves in turn: a quarter of a 720-line picture, sampled at
// eight heights. The I size counts every probe row. The P size counts only
// the middle row of each band: motion vectors of the outer rows may point
// across the band's edge into unrelated picture content, which made P
// estimates up to 50 % too high with two-row bands. Four whole-width bands
// of the same area sampled too few heights: on a 1080-line test pattern
// whose busy part lay between them, the P estimate came out at less than
// half the P pictures' size and the quantiser of every group climbed from
// 2 to 9 as the pictures came in.
constexpr int kProbeBands = 8;
constexpr int kProbeBandRows = 3;
constexpr int kProbeQuantiser = 8;

// The probe's picture: its band layout, or the whole picture when that is
// too short to sample or too narrow to halve.
struct ProbeLayout {
  bool whole;
  int width;   // Of each band.
  int height;  // Of the probe picture.

  explicit ProbeLayout(const EncoderParams& params)
      : whole(params.height / 16 < kProbeBands * kProbeBandRows ||
              params.width < 64),
        width(whole ? params.width : (params.width / 2 + 15) / 16 * 16),
        height(whole ? params.height : kProbeBands * kProbeBandRows * 16) {}
};

// First macroblock row of probe band `band` in a picture of `mb_rows`.
int BandStartRow(int band, int mb_rows) {
  return (2 * band + 1) * mb_rows / (2 * kProbeBands) - kProbeBandRows / 2;
}

// Frames the reader thread keeps ready: enough to cover the probe's look at
// the first P frame and the jitter of reading, 1.4 MB each at 720p.
constexpr int kReadAhead = 4;

// Copies the probe bands of `frame` into `probe` (or the whole picture when
// it is too small to sample).
void CopyProbeBands(const EncoderParams& params, const ProbeLayout& layout,
                    const AVFrame* frame, AVFrame* probe) {
  const int mb_rows = params.height / 16;
  for (int plane = 0; plane < 3; ++plane) {
    const int lines = plane == 0 ? 16 : 8;
    const int shift = plane == 0 ? 0 : 1;
    const int width = layout.width >> shift;
    const int right = (params.width - layout.width) >> shift;
    const int height = layout.height >> shift;
    for (int y = 0; y < height; ++y) {
      int source_y = y, source_x = 0;
      if (!layout.whole) {
        const int band = y / (lines * kProbeBandRows);
        source_y = BandStartRow(band, mb_rows) * lines +
                   y % (lines * kProbeBandRows);
        source_x = band % 2 == 0 ? 0 : right;
      }
      memcpy(probe->data[plane] + y * probe->linesize[plane],
             frame->data[plane] + source_y * frame->linesize[plane] + source_x,
             width);
    }
  }
}

// Bytes of the slices of `packet` that code the middle macroblock row of
// a band; sets `*rows` to the number of such rows. Every macroblock row is
// one slice, whose start code 00 00 01 xx carries the row number xx - 1.
double MiddleRowBytes(const AVPacket* packet, int* rows) {
  const uint8_t* data = packet->data;
  const int size = packet->size;
  // Start code offsets with their slice's row (-1: not a slice), closed by
  // the end of the packet.
  std::vector<std::pair<int, int>> starts;
  for (int i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int code = data[i + 3];
      starts.emplace_back(i, code >= 0x01 && code <= 0xAF ? code - 1 : -1);
    }
  }
  starts.emplace_back(size, -1);
  double bytes = 0;
  *rows = 0;
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    const int row = starts[k].second;
    if (row >= 0 && row % kProbeBandRows == kProbeBandRows / 2) {
      bytes += starts[k + 1].first - starts[k].first;
      ++*rows;
    }
  }
  return bytes;
}

// Estimated sizes in bits of the group's first pictures.
struct ProbeResult {
  double intra_bits = 0;      // The first picture as I.
  double predicted_bits = 0;  // The next anchor as P; 0 if not probed.
};

// Codes the probe bands of `first` as an I picture at quantiser
// `intra_quantiser` and, when `anchor` is not null, those of `anchor` as a
// P picture predicted from it at `predicted_quantiser`, with a small
// encoder of its own, and scales the sizes up to the full picture.
StatusOr<ProbeResult> ProbeSizes(const EncoderParams& params, const AVFrame* first,
                                 const AVFrame* anchor, int intra_quantiser,
                                 int predicted_quantiser) {
  const int mb_rows = params.height / 16;
  const ProbeLayout layout(params);
  const bool whole = layout.whole;
  // Picture area per probe area.
  const double scale = static_cast<double>(params.width) * params.height /
                       (static_cast<double>(layout.width) * layout.height);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Status::Error("out of memory allocating the encoder");
  ctx->width = layout.width;
  ctx->height = layout.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->framerate = AVRational{params.rate.coded.num, params.rate.coded.den};
  ctx->time_base = AVRational{params.rate.coded.den, params.rate.coded.num};
  ctx->bit_rate = params.bit_rate;
  ctx->gop_size = 1000;
  ctx->max_b_frames = 0;
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * kProbeQuantiser;
  ctx->thread_count = params.threads;
  ctx->thread_type = FF_THREAD_SLICE;
  // Interlaced pictures are probed as the group codes them, with field
  // DCT and field motion: coded as progressive, their P pictures measured
  // 1.6-4 times their real size.
  const bool interlaced = params.field_order != strovan::FieldOrder::kProgressive;
  if (interlaced) {
    ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    ctx->field_order =
        params.field_order == strovan::FieldOrder::kTopFirst ? AV_FIELD_TT : AV_FIELD_BB;
  }
  int ret = avcodec_open2(ctx.get(), codec, nullptr);
  if (ret < 0) {
    return Status::Error(
        LibavError("cannot open the MPEG-2 encoder for the size probe", ret));
  }
  FramePtr probe(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!probe || !packet) return Status::Error("out of memory");

  double intra_bits = 0, predicted_bits = 0;
  int received = 0;
  const AVFrame* inputs[] = {first, anchor, nullptr};
  for (int i = 0; i < 3; ++i) {
    if (i == 1 && anchor == nullptr) continue;
    AVFrame* input = nullptr;
    if (inputs[i] != nullptr) {
      // A fresh buffer each time: the encoder may still hold the last one.
      av_frame_unref(probe.get());
      probe->format = AV_PIX_FMT_YUV420P;
      probe->width = ctx->width;
      probe->height = ctx->height;
      ret = av_frame_get_buffer(probe.get(), 0);
      if (ret < 0) {
        return Status::Error(LibavError("cannot allocate a frame", ret));
      }
      CopyProbeBands(params, layout, inputs[i], probe.get());
      probe->quality = FF_QP2LAMBDA * (i == 0 ? intra_quantiser : predicted_quantiser);
      probe->pts = i;
      if (interlaced) {
        probe->interlaced_frame = 1;
        probe->top_field_first = params.field_order == strovan::FieldOrder::kTopFirst;
      }
      input = probe.get();
    }
    ret = avcodec_send_frame(ctx.get(), input);
    while (ret >= 0) {
      ret = avcodec_receive_packet(ctx.get(), packet.get());
      if (ret >= 0 && received++ == 0) {
        intra_bits = 8.0 * packet->size * scale;
      } else if (ret >= 0 && whole) {
        predicted_bits = 8.0 * packet->size;
      } else if (ret >= 0) {
        int rows = 0;
        const double bytes = MiddleRowBytes(packet.get(), &rows);
        if (rows > 0) {
          predicted_bits = 8.0 * bytes * mb_rows / rows * params.width /
                           layout.width;
        }
      }
      av_packet_unref(packet.get());
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
      return Status::Error(LibavError("size probe failed", ret));
    }
  }
  return ProbeResult{intra_bits, predicted_bits};
}

// The strides of the pictures `ctx` allocates for itself: its input size
// plus an edge of 16 pixels on every side, from its default buffers. A
// frame with these strides is coded where it lies instead of being copied
// into a picture of the encoder's own first (the copy costs a frame's
// bytes of memory traffic). Zeros when they cannot be found out; frames
// then take the smallest strides and are copied, with the same output.
FrameReader::Linesizes EncoderLinesizes(AVCodecContext* ctx) {
  FramePtr picture(av_frame_alloc());
  if (!picture) return {};
  picture->format = ctx->pix_fmt;
  picture->width = ctx->width + 32;
  picture->height = ctx->height + 32;
  if (avcodec_default_get_buffer2(ctx, picture.get(), 0) < 0) return {};
  return {picture->linesize[0], picture->linesize[1], picture->linesize[2]};
}

}  // namespace

void CaptureLibavLog() {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_last_libav_error.clear();
  }
  av_log_set_callback(KeepLastError);
}

namespace {

// What the probes of a group measured, kept for its later tries (the same
// frames give the same sizes).
struct GroupProbe {
  bool done = false;
  ProbeResult first;  // At kProbeQuantiser.
  // The second probe's quantisers and sizes.
  int intra_quantiser = 0;
  int predicted_quantiser = 0;
  ProbeResult second;
};

// The quantiser of a second probe for a picture planned at `planned`: on
// the plan's side of the first probe's, far enough from it for the sizes
// to tell the exponent, and near enough that the exponent is the one
// around the first probe's where the plan still moves (grainy content's
// exponent changes with the quantiser, and the first plan, made with the
// typical exponents, may lie far from the group's final quantisers).
int SecondProbeQuantiser(double planned) {
  if (planned >= kProbeQuantiser) {
    return std::clamp(static_cast<int>(std::lround(planned)), 10, 13);
  }
  return std::clamp(static_cast<int>(std::lround(planned)), 5, 6);
}

// The rate control for a group of `range` with `budget_bits` from `probe`.
std::unique_ptr<GroupRateControl> MakeRateControl(const EncoderParams& params,
                                                  const FrameRange& range, double budget_bits,
                                                  const GroupProbe& probe) {
  auto rate_control = std::make_unique<GroupRateControl>(
      range.count(), CodedAnchorDistance(params), budget_bits, kProbeQuantiser,
      probe.first.intra_bits, probe.first.predicted_bits);
  if (probe.intra_quantiser > 0) {
    rate_control->AddProbe(probe.intra_quantiser, probe.second.intra_bits,
                           probe.predicted_quantiser, probe.second.predicted_bits);
  }
  return rate_control;
}

// Codes the group once, spending about `budget_bits`, into `stream`, and
// notes its pictures in `coded`. `probe` is measured on the first try and
// reused after; `earlier` (may be null) is an earlier try's pictures,
// whose sizes then predict this try's.
Status EncodeOnce(const EncoderParams& params, const FrameRange& range,
                  const BufferPlan& plan, const BufferRule& rule,
                  double budget_bits, GroupProbe* probe,
                  const std::vector<CodedPicture>* earlier, std::string* stream,
                  GroupResult* result, std::vector<CodedPicture>* coded,
                  const AbandonCheck& abandoned) {
  StatusOr<CodecContextPtr> opened = OpenEncoder(params, range, plan, rule);
  if (!opened.ok()) return opened.status();
  AVCodecContext* ctx = opened.value().get();
  PacketPtr packet(av_packet_alloc());
  if (!packet) return Status::Error("out of memory");

  FrameReader reader(params.width, params.height, range, kReadAhead,
                     EncoderLinesizes(ctx));
  // Frames the encoder still references (it codes them where they lie and
  // keeps them until their picture is out); they go back to the reader once
  // it has let go of them.
  std::vector<FramePtr> referenced;
  const auto recycle_released = [&reader, &referenced] {
    for (size_t k = 0; k < referenced.size();) {
      if (av_frame_is_writable(referenced[k].get())) {
        reader.Recycle(std::move(referenced[k]));
        referenced[k] = std::move(referenced.back());
        referenced.pop_back();
      } else {
        ++k;
      }
    }
  };
  std::unique_ptr<GroupRateControl> rate_control;
  // The rate control wants the sizes of the first I and P pictures before
  // either is coded, so frames up to the first P one are taken early.
  const int64_t first_anchor =
      std::min<int64_t>(CodedAnchorDistance(params), range.count() - 1);
  std::deque<FramePtr> taken;
  for (int64_t i = 0; i < range.count(); ++i) {
    if (abandoned && abandoned()) return Status::Error("group abandoned");
    while (taken.empty() ||
           (i == 0 && static_cast<int64_t>(taken.size()) <= first_anchor)) {
      StatusOr<FramePtr> next = reader.Next();
      if (!next.ok()) return next.status();
      taken.push_back(std::move(next.value()));
    }
    FramePtr frame = std::move(taken.front());
    taken.pop_front();
    AVFrame* input = frame.get();
    if (i == 0) {
      if (!probe->done) {
        const AVFrame* anchor =
            first_anchor > 0 ? taken[first_anchor - 1].get() : nullptr;
        StatusOr<ProbeResult> first =
            ProbeSizes(params, input, anchor, kProbeQuantiser, kProbeQuantiser);
        if (!first.ok()) return first.status();
        probe->first = first.value();
        // A second probe where the group's plan lies fits the size
        // exponents to the content.
        const double planned =
            MakeRateControl(params, range, budget_bits, *probe)->PlannedQuantiser();
        probe->intra_quantiser = SecondProbeQuantiser(0.8 * planned);
        probe->predicted_quantiser = SecondProbeQuantiser(planned);
        StatusOr<ProbeResult> second = ProbeSizes(
            params, input, anchor, probe->intra_quantiser, probe->predicted_quantiser);
        if (!second.ok()) return second.status();
        probe->second = second.value();
        probe->done = true;
      }
      rate_control = MakeRateControl(params, range, budget_bits, *probe);
      if (earlier != nullptr) {
        for (const CodedPicture& p : *earlier) {
          rate_control->Remember(p.index, p.bits, p.quantiser, p.stuffing_bits);
        }
      }
      GroupRateControl::Buffer buffer;
      buffer.start_bits = rule.start_bits;
      buffer.size_bits = static_cast<double>(plan.buffer_bits);
      buffer.frame_bits =
          static_cast<double>(plan.bit_rate) * params.rate.coded.den / params.rate.coded.num;
      buffer.variable = !plan.constant_rate;
      rate_control->HoldBuffer(buffer);
    }
    input->pts = i;
    input->quality = FF_QP2LAMBDA * rate_control->QuantiserFor(i);
    if (params.field_order != strovan::FieldOrder::kProgressive) {
      input->interlaced_frame = 1;
      input->top_field_first =
          params.field_order == strovan::FieldOrder::kTopFirst;
    }
    const int ret = avcodec_send_frame(ctx, input);
    if (ret < 0) {
      return Status::Error(LibavError(
          "MPEG-2 encoding failed at frame " + std::to_string(range.first + i),
          ret));
    }
    // A frame the encoder copied is free again at once; one it references
    // waits until its picture is coded.
    if (av_frame_is_writable(input)) {
      reader.Recycle(std::move(frame));
    } else {
      referenced.push_back(std::move(frame));
    }
    Status status =
        DrainPackets(ctx, packet.get(), range, stream, rate_control.get(), result, coded);
    if (!status.ok()) return status;
    recycle_released();
  }
  const int ret = avcodec_send_frame(ctx, nullptr);
  if (ret < 0) return Status::Error(LibavError("MPEG-2 encoding failed", ret));
  Status status =
      DrainPackets(ctx, packet.get(), range, stream, rate_control.get(), result, coded);
  if (!status.ok()) return status;
  if (result->pictures != range.count()) {
    return Status::Error("the MPEG-2 encoder returned " +
                         std::to_string(result->pictures) + " pictures for " +
                         std::to_string(range.count()) + " frames");
  }
  return Status();
}

// The share of a buffered group's limit its rate control aims at: its
// quantisers are chosen before the sizes are known, and a group that
// spends past the limit is coded again.
constexpr double kLimitShare = 0.96;
// Tries before a group that keeps breaking the buffer rule fails.
constexpr int kMaxTries = 4;
// How far a group may land from its budget, as a share of it, before it
// is coded once more: the sum of many groups then lands well within 1 %
// of the sum of their budgets.
constexpr double kLandingTolerance = 0.025;
// Tries beyond the first to land a group on its budget: the second try
// knows each picture's size at one quantiser, the third at two.
constexpr int kMaxCorrections = 2;

// Whether a group of `count` pictures with anchor distance `m` coded as
// `coded` could have taken more bits (`more`) or fewer: not when every
// quantiser was already at its limit.
bool CanMove(const std::vector<CodedPicture>& coded, int64_t count, int m, bool more) {
  for (const CodedPicture& p : coded) {
    const PictureType type = GroupPictureType(p.index, count, m);
    if (more ? p.quantiser > GroupRateControl::LowestQuantiser(type) + 0.5
             : p.quantiser < GroupRateControl::HighestQuantiser(type) - 0.5) {
      return true;
    }
  }
  return false;
}

// Codes each picture's vbv_delay in `stream` (and `parsed`) from the
// exact buffer model of a constant-rate group that starts at the rule's
// start. libavcodec codes its own, but its model adds a whole number of
// bits per frame and so drifts from the stream by up to a bit a frame,
// more than the 90 kHz clock resolves at low rates.
void WriteDelays(const BufferPlan& plan, const BufferRule& rule,
                 strovan::vbv::Stream* parsed, std::string* stream) {
  namespace vbv = strovan::vbv;
  vbv::Options options;
  options.start_bits = rule.start_bits;
  options.check_delays = false;
  const vbv::Result model = vbv::Check(*parsed, options);
  const double rate = static_cast<double>(plan.bit_rate);
  for (size_t i = 0; i < parsed->pictures.size(); ++i) {
    vbv::Picture& p = parsed->pictures[i];
    const double arrived = model.fullness_bits[i] - 8.0 * static_cast<double>(p.header_bytes);
    const int delay = static_cast<int>(
        std::clamp(std::floor(arrived * vbv::kDelayClock / rate), 0.0, vbv::kNoDelay - 1.0));
    // After the picture start code: 10 bits of temporal_reference, 3 of
    // picture_coding_type, then the 16 of vbv_delay.
    char* field = stream->data() + p.offset + p.header_bytes + 1;
    field[0] = static_cast<char>((field[0] & 0xF8) | (delay >> 13));
    field[1] = static_cast<char>((delay >> 5) & 0xFF);
    field[2] = static_cast<char>((field[2] & 0x07) | ((delay & 0x1F) << 3));
    p.vbv_delay = delay;
  }
}

// Checks `stream`, one group, against the buffer rule; pads it to its
// exact size at constant rate. Returns "" when it keeps the rule, else
// why not; sets *spent_bits to what the group spent against its limit.
std::string KeepBufferRule(const BufferPlan& plan, const BufferRule& rule,
                           std::string* stream, double* spent_bits) {
  namespace vbv = strovan::vbv;
  vbv::Stream parsed;
  std::string error;
  *spent_bits = 8.0 * static_cast<double>(stream->size());
  if (!vbv::ParseStream(*stream, &parsed, &error)) return error;
  auto first_violation = [&](double start, bool delays) -> std::string {
    vbv::Options options;
    options.start_bits = start;
    options.check_delays = delays;
    const vbv::Result result = vbv::Check(parsed, options);
    if (!result.error.empty()) return result.error;
    if (!result.violations.empty()) return vbv::Describe(result.violations[0], parsed);
    if (!plan.constant_rate && result.end_bits < rule.start_bits) {
      return "it leaves the buffer at " + std::to_string(std::llround(result.end_bits)) +
             " bits, below the " + std::to_string(std::llround(rule.start_bits)) +
             " the next group needs";
    }
    return "";
  };
  if (plan.constant_rate) {
    const int64_t missing = rule.exact_bytes - static_cast<int64_t>(stream->size());
    if (missing < 0) {
      return "it takes " + std::to_string(stream->size()) + " bytes of its exact " +
             std::to_string(rule.exact_bytes);
    }
    // Zero bytes before the next group's sequence header are stuffing, and
    // arrive with the group's last picture.
    stream->append(static_cast<size_t>(missing), '\0');
    parsed.pictures.back().bytes += missing;
    WriteDelays(plan, rule, &parsed, stream);
    // The decoder may find a little less than the model's start, never
    // more; the delays are those of the model's start.
    std::string problem = first_violation(rule.start_bits - rule.start_slack_bits, false);
    if (problem.empty()) problem = first_violation(rule.start_bits, true);
    return problem;
  }
  // A larger start only fills the buffer more.
  return first_violation(rule.start_bits, false);
}

}  // namespace

BufferRule RuleFor(const EncoderParams& params, const BufferPlan& plan,
                   const FrameRange& range) {
  BufferRule rule;
  rule.start_bits = std::floor(0.75 * static_cast<double>(plan.buffer_bits));
  if (plan.constant_rate) {
    // The bytes the stream has carried by the decoding time of frame f,
    // rounded up: every group then finds the model's start less under a
    // byte, whatever its number, and the sizes add up over any run.
    const auto carried = [&](int64_t f) {
      const __int128 bits = static_cast<__int128>(plan.bit_rate) * f * params.rate.coded.den;
      const __int128 per_byte = static_cast<__int128>(8) * params.rate.coded.num;
      return static_cast<int64_t>((bits + per_byte - 1) / per_byte);
    };
    rule.exact_bytes = carried(range.last + 1) - carried(range.first);
    rule.start_slack_bits =
        static_cast<double>(plan.bit_rate) / strovan::vbv::kDelayClock + 8;
  }
  return rule;
}

Status EncodeGroup(const EncoderParams& params, const FrameRange& range,
                   double budget_bits, AtomicOutput* out, GroupResult* result,
                   const AbandonCheck& abandoned) {
  const BufferPlan plan = PlanBuffer(params);
  const BufferRule rule = RuleFor(params, plan, range);
  // What the group may spend and still end where it started: exactly its
  // share at constant rate, at most the maximum rate's otherwise.
  const double limit_bits =
      plan.constant_rate ? 8.0 * static_cast<double>(rule.exact_bytes)
                         : static_cast<double>(plan.bit_rate) * static_cast<double>(range.count()) *
                               params.rate.coded.den / params.rate.coded.num;
  budget_bits = std::min(budget_bits, kLimitShare * limit_bits);
  GroupProbe probe;
  std::string stream;
  std::vector<CodedPicture> coded;
  std::string problem;
  for (int tries = 1;; ++tries) {
    stream.clear();
    coded.clear();
    *result = GroupResult{};
    Status status = EncodeOnce(params, range, plan, rule, budget_bits, &probe, nullptr, &stream,
                               result, &coded, abandoned);
    if (!status.ok()) return status;
    result->tries = tries;
    double spent_bits = 0;
    problem = KeepBufferRule(plan, rule, &stream, &spent_bits);
    if (problem.empty()) break;
    if (tries == kMaxTries) {
      if (!plan.asked) break;
      return Status::Error("cannot keep frames " + std::to_string(range.first) + ".." +
                           std::to_string(range.last) + " within the " +
                           std::to_string(plan.buffer_bits) + "-bit buffer at " +
                           std::to_string(plan.bit_rate) + " bit/s after " +
                           std::to_string(tries) + " tries: " + problem);
    }
    // Less, by at least as much as the last try overspent.
    budget_bits *= std::min(0.9, kLimitShare * limit_bits / spent_bits);
  }
  // At constant rate the group's size is fixed (stuffing makes up the
  // rest); otherwise a group that missed its budget is coded again, each
  // picture's quantiser chosen from its own sizes in the tries before, and
  // the try nearest the budget is kept.
  std::vector<CodedPicture> history = coded;
  double missed = 8.0 * static_cast<double>(stream.size()) / budget_bits - 1;
  for (int correction = 0;
       correction < kMaxCorrections && !plan.constant_rate && std::abs(missed) > kLandingTolerance &&
       CanMove(coded, range.count(), CodedAnchorDistance(params), missed < 0);
       ++correction) {
    std::string again;
    std::vector<CodedPicture> again_coded;
    GroupResult again_result;
    Status status = EncodeOnce(params, range, plan, rule, budget_bits, &probe, &history, &again,
                               &again_result, &again_coded, abandoned);
    if (!status.ok()) return status;
    double spent_bits = 0;
    const bool kept = KeepBufferRule(plan, rule, &again, &spent_bits).empty();
    const double missed_again = 8.0 * static_cast<double>(again.size()) / budget_bits - 1;
    history.insert(history.end(), again_coded.begin(), again_coded.end());
    result->corrections = correction + 1;
    // A try that missed on the same side by as much again could not move
    // (its pictures are near their limits): one more would not either. One
    // that crossed the budget gives every picture a second size to
    // interpolate between.
    const bool stuck = (missed_again < 0) == (missed < 0) && std::abs(missed_again) >= std::abs(missed);
    if (kept && std::abs(missed_again) < std::abs(missed)) {
      again_result.tries = result->tries;
      again_result.corrections = result->corrections;
      *result = std::move(again_result);
      stream = std::move(again);
      coded = std::move(again_coded);
      missed = missed_again;
    }
    if (stuck) break;
  }
  result->bytes = static_cast<int64_t>(stream.size());
  return out->Write(stream.data(), stream.size());
}

}  // namespace mpeg2encode
