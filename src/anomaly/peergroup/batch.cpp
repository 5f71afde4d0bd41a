#include "anomaly/peergroup/batch.hpp"

namespace tarvo::anomaly {

core::TakeOver INPREPROCESSANOMALYTRAIN;
core::TakeOver INPREPROCESSANOMALYPREDICT;

const training::BatchMember& anomaly_batch_member(AnomalyBatch kind) {
  // Binding errors go to the log stream only; each run's query is the batch
  // query with its id, nothing else added.
  static const training::BatchMember kTrain{"tarvoanomalytrainbatch", &INPREPROCESSANOMALYTRAIN,
                                            false, false, "/tarvoanomalytrain"};
  static const training::BatchMember kPredict{"tarvoanomalypredictbatch",
                                              &INPREPROCESSANOMALYPREDICT, false, false,
                                              "/tarvoanomalypredict"};
  return kind == AnomalyBatch::train ? kTrain : kPredict;
}

}  // namespace tarvo::anomaly
