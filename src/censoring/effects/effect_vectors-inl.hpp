// The vector names the effects' row forms share, once per instruction set: a source that includes
// hwy/foreach_target.h includes this file after it (no include guard of the usual kind: Highway's toggle
// lets each target's pass see it again).

#if defined(TESSALY_CENSORING_EFFECTS_EFFECT_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TESSALY_CENSORING_EFFECTS_EFFECT_VECTORS_INL_H_
#undef TESSALY_CENSORING_EFFECTS_EFFECT_VECTORS_INL_H_
#else
#define TESSALY_CENSORING_EFFECTS_EFFECT_VECTORS_INL_H_
#endif

#include <hwy/highway.h>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/pixel_vectors-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::censoring::effects::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
namespace cv = canvas::HWY_NAMESPACE;
using canvas::Matrix;
using canvas::Pixel;
using cv::DF;
using cv::DI;
using cv::DU;
using cv::Rgba;
using cv::VF;
using cv::VI;
using cv::VU;

}  // namespace tessaly::censoring::effects::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // TESSALY_CENSORING_EFFECTS_EFFECT_VECTORS_INL_H_
