// The two anomaly batch endpoints are members of the engine batch loops
// (training/batch.hpp): /tarvoanomalytrainbatch re-runs /tarvoanomalytrain and
// /tarvoanomalypredictbatch re-runs /tarvoanomalypredict per topic id, each
// with take-over generations of its own, so neither ends the other nor any
// training, prediction or optimisation batch.
#pragma once

#include "core/batch_loop.hpp"
#include "training/batch.hpp"

namespace tarvo::anomaly {

extern core::TakeOver INPREPROCESSANOMALYTRAIN;
extern core::TakeOver INPREPROCESSANOMALYPREDICT;

enum class AnomalyBatch { train, predict };

const training::BatchMember& anomaly_batch_member(AnomalyBatch kind);

}  // namespace tarvo::anomaly
