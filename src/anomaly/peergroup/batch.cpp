#include "anomaly/peergroup/batch.hpp"

namespace tarvo::anomaly {

core::TakeOver INPREPROCESSANOMALYTRAIN;
core::TakeOver INPREPROCESSANOMALYPREDICT;

const training::BatchMember& anomaly_batch_member(AnomalyBatch kind) {
  // Each run's query is the batch query with its id, nothing else added.
  static const training::BatchMember kTrain{"tarvoanomalytrainbatch", &INPREPROCESSANOMALYTRAIN,
                                            false, "/tarvoanomalytrain"};
  static const training::BatchMember kPredict{
      "tarvoanomalypredictbatch", &INPREPROCESSANOMALYPREDICT, false, "/tarvoanomalypredict"};
  return kind == AnomalyBatch::train ? kTrain : kPredict;
}

}  // namespace tarvo::anomaly
