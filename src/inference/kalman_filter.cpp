/*
 * Tracks a box's state with a linear Kalman filter whose matrices are set once in the constructor.
 * The caller owns each track's mean and covariance: initiate fills them, then predict advances
 * them a step and update corrects them in place. The filter itself is not changed by these calls,
 * so one instance can serve many tracks.
 */
#include "inference/kalman_filter.hpp"

#include <Eigen/Cholesky>

namespace tessaly::inference {

KalmanFilter::KalmanFilter() {
  motion_.setIdentity();
  // Adds each velocity to its own component with a time step of 1: centre x 100 with velocity 3 is
  // predicted at 103.
  for (int i = 0; i < 4; ++i) motion_(i, 4 + i) = 1.0;
  update_.setZero();
  for (int i = 0; i < 4; ++i) update_(i, i) = 1.0;
}

void KalmanFilter::initiate(const KalmanMeasurement& measurement, KalmanMean& mean,
                            KalmanCovariance& covariance) const {
  mean.head<4>() = measurement;
  mean.tail<4>().setZero();
  // At height 160 the position deviations are 16 and the velocity ones 10; the aspect ratio's are
  // fixed, as it does not grow with the box.
  const double h = measurement(3);
  Eigen::Matrix<double, 8, 1> std;
  std << 2 * std_weight_position_ * h, 2 * std_weight_position_ * h, 1e-2, 2 * std_weight_position_ * h,
      10 * std_weight_velocity_ * h, 10 * std_weight_velocity_ * h, 1e-5, 10 * std_weight_velocity_ * h;
  covariance = std.array().square().matrix().asDiagonal();
}

void KalmanFilter::predict(KalmanMean& mean, KalmanCovariance& covariance) const {
  // Read before the mean moves on, so the noise scales with the previous height.
  const double h = mean(3);
  Eigen::Matrix<double, 8, 1> std;
  std << std_weight_position_ * h, std_weight_position_ * h, 1e-2, std_weight_position_ * h, std_weight_velocity_ * h,
      std_weight_velocity_ * h, 1e-5, std_weight_velocity_ * h;
  const KalmanCovariance motion_cov = std.array().square().matrix().asDiagonal();
  mean = motion_ * mean;
  covariance = motion_ * covariance * motion_.transpose() + motion_cov;
}

void KalmanFilter::update(const KalmanMeasurement& measurement, KalmanMean& mean, KalmanCovariance& covariance) const {
  const double h = mean(3);
  Eigen::Matrix<double, 4, 1> std;
  std << std_weight_position_ * h, std_weight_position_ * h, 1e-1, std_weight_position_ * h;
  const Eigen::Matrix<double, 4, 4> innovation_cov = std.array().square().matrix().asDiagonal();
  const Eigen::Matrix<double, 4, 1> projected_mean = update_ * mean;
  const Eigen::Matrix<double, 4, 4> projected_cov = update_ * covariance * update_.transpose() + innovation_cov;

  // gain = P Hᵀ S⁻¹, solved through S's Cholesky factor rather than inverted.
  const Eigen::Matrix<double, 4, 8> pht_t = (covariance * update_.transpose()).transpose();
  // S is symmetric, so solving S X = (P Hᵀ)ᵀ gives the gain's transpose. This must precede the
  // covariance change below.
  const Eigen::Matrix<double, 8, 4> gain = projected_cov.llt().solve(pht_t).transpose();
  mean += gain * (measurement - projected_mean);
  covariance -= gain * projected_cov * gain.transpose();
}

}  // namespace tessaly::inference
