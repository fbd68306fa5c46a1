#pragma once

// The constant-velocity Kalman filter of the tracker, over (centre x, centre y, aspect ratio w / h,
// height) and their velocities.

#include <Eigen/Core>

namespace tessaly::inference {

using KalmanMean = Eigen::Matrix<double, 8, 1>;
using KalmanCovariance = Eigen::Matrix<double, 8, 8>;
using KalmanMeasurement = Eigen::Matrix<double, 4, 1>;

class KalmanFilter {
 public:
  KalmanFilter();

  // A new track's state from its first measurement, with a large velocity uncertainty.
  void initiate(const KalmanMeasurement& measurement, KalmanMean& mean, KalmanCovariance& covariance) const;
  // One step ahead.
  void predict(KalmanMean& mean, KalmanCovariance& covariance) const;
  // Corrects the state with a measurement.
  void update(const KalmanMeasurement& measurement, KalmanMean& mean, KalmanCovariance& covariance) const;

 private:
  Eigen::Matrix<double, 8, 8> motion_;
  Eigen::Matrix<double, 4, 8> update_;
  // Uncertainty relative to the box height, so that it scales with the object.
  double std_weight_position_ = 1.0 / 20.0;
  double std_weight_velocity_ = 1.0 / 160.0;
};

}  // namespace tessaly::inference
