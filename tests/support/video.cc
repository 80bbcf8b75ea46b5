#include "tests/support/video.h"

#include <cmath>
#include <utility>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace strovan::testing {

Picture MakeFrame(int width, int height, int64_t n) {
  Picture p;
  p.width = width;
  p.height = height;
  p.y.resize(static_cast<size_t>(width) * height);
  p.u.resize(static_cast<size_t>(width / 2) * (height / 2));
  p.v.resize(p.u.size());
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const double value = 128 + 50 * std::sin((col + 3.0 * n) / 9.0) *
                                     std::cos((row - 2.0 * n) / 13.0);
      p.y[static_cast<size_t>(row) * width + col] = static_cast<uint8_t>(value);
    }
  }
  for (int bit = 0; bit < 8; ++bit) {
    const uint8_t level = (n >> bit) & 1 ? 224 : 32;
    for (int row = 16; row < 32; ++row) {
      for (int col = 16 + 16 * bit; col < 32 + 16 * bit; ++col) {
        p.y[static_cast<size_t>(row) * width + col] = level;
      }
    }
  }
  for (int row = 0; row < height / 2; ++row) {
    for (int col = 0; col < width / 2; ++col) {
      const size_t i = static_cast<size_t>(row) * (width / 2) + col;
      p.u[i] = static_cast<uint8_t>(128 + 40 * std::sin((col + n) / 7.0));
      p.v[i] = static_cast<uint8_t>(128 + 40 * std::cos((row + n) / 5.0));
    }
  }
  return p;
}

std::vector<Picture> Decode(const std::string& stream) {
  std::vector<Picture> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);

  const auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame->width : frame->width / 2;
        const int h = plane == 0 ? frame->height : frame->height / 2;
        std::vector<uint8_t>& dst = plane == 0 ? p.y : plane == 1 ? p.u : p.v;
        for (int row = 0; row < h; ++row) {
          const uint8_t* src =
              frame->data[plane] + row * frame->linesize[plane];
          dst.insert(dst.end(), src, src + w);
        }
      }
      pictures.push_back(std::move(p));
    }
  };
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  size_t left = stream.size();
  // The parser needs one call with no data to release the last picture.
  for (bool flushing = false; !flushing;) {
    flushing = left == 0;
    const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size,
                                      data, static_cast<int>(left),
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= static_cast<size_t>(used);
    if (packet->size > 0) {
      EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
      receive();
    }
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return pictures;
}

double Psnr(const Picture& a, const Picture& b) {
  double sum = 0;
  size_t count = 0;
  for (const auto& [pa, pb] :
       {std::pair{&a.y, &b.y}, std::pair{&a.u, &b.u}, std::pair{&a.v, &b.v}}) {
    for (size_t i = 0; i < pa->size(); ++i) {
      const double d = static_cast<double>((*pa)[i]) - (*pb)[i];
      sum += d * d;
    }
    count += pa->size();
  }
  const double mse = sum / static_cast<double>(count);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void ExpectSourceFrames(const std::vector<Picture>& decoded, const std::vector<Picture>& sources,
                        double minPsnr) {
  ASSERT_EQ(decoded.size(), sources.size());
  for (size_t k = 0; k < decoded.size(); ++k) {
    ASSERT_EQ(decoded[k].width, sources[k].width);
    ASSERT_EQ(decoded[k].height, sources[k].height);
    size_t best = 0;
    double bestPsnr = -1;
    for (size_t s = 0; s < sources.size(); ++s) {
      const double psnr = Psnr(decoded[k], sources[s]);
      if (psnr > bestPsnr) {
        bestPsnr = psnr;
        best = s;
      }
    }
    // A clip may repeat a frame; any identical source is as good.
    const bool same = sources[best].y == sources[k].y && sources[best].u == sources[k].u &&
                      sources[best].v == sources[k].v;
    EXPECT_TRUE(same) << "decoded picture " << k << " looks like source " << best;
    EXPECT_GE(bestPsnr, minPsnr) << "decoded picture " << k;
  }
}

std::string Y4mClip(const std::vector<Picture>& frames) {
  const Picture& first = frames.at(0);
  std::string clip = "YUV4MPEG2 W" + std::to_string(first.width) + " H" +
                     std::to_string(first.height) + " F25:1 Ip A1:1 C420jpeg\n";
  for (const Picture& p : frames) {
    clip += "FRAME\n";
    for (const auto* plane : {&p.y, &p.u, &p.v}) clip.append(plane->begin(), plane->end());
  }
  return clip;
}

}  // namespace strovan::testing
