#!/usr/bin/env bash
# The ThreadSanitizer run: configures and builds build-tsan (TARVO_TSAN=ON,
# no benchmarks) and runs the concurrency tests against the test services.
#
#   scripts/services.sh up; eval "$(scripts/services.sh env)"
#   scripts/tsan.sh                 the concurrency tests
#   scripts/tsan.sh -R 'Producer'   any other ctest selection
#
# TARVO_TSAN_BUILD (default build-tsan) and TARVO_JOBS (default 3) change the
# folder and the parallelism. Every test runs with TSAN_OPTIONS naming
# cmake/tsan.supp (set by the build); a sanitizer report fails the test.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARVO_TSAN_BUILD:-$root/build-tsan}
jobs=${TARVO_JOBS:-3}

# The tests that run work on several threads at once: shared maps and
# caches, the registry store, producers and partition reads, last commits,
# group reads, topic administration and listings, the log stream, the batch loop, and the
# subsystems' bounded pools; the prediction requests and their batches, the
# text search (tagger, checks, gathering, the endpoint's tasks) and the
# clustering runs; the per-name locks of creations, the stream writer's copies in
# flight, the partitions' log producers when a LOG topic refuses its records
# or is deleted mid-copy, and the edge's
# refusals; topics deleted and made again under reads and writes, with clients
# closed in the background; the producers' delivery at a stop; a process that
# ends while a client is closed in the background.
concurrency='ConcurrentMap\.|TopicActive\.|QelIds\.|UsageDir\.|Rollup\.|RegistryStoreTest\.|ProducerTest\.|PartitionConsumer|AdjustOffsets\.|StoreCommit\.|GroupRead\.|GroupHandler\.|WindowReader\.|TopicAdmin\.(AThousand|ListingOfMany|AListingSoon)|StreamWriterCopy\.(RepeatedCalls|OneLogTopicThatRefusesItsRecordsStopsItsOwnPartitionAloneInProcess|ALogTopicFailingMidCopyStopsItsOwnPartitionAloneInProcess)|LogStream\.|BatchLoop|Watchdog\.|CustomCondition\.ManyCalls|StreamQuery(Run|Endpoint)\.|GetqelidMysql\.|ConditionsOnS\.|TrainingRobustness\.|Tagger\.Threads|RtmsFiles\.Concurrent|Randomness\.|PreprocessBatch\.|PollerTest\.|StreamcorrEndpoint\.|CorrelationStreamcorr\.'
concurrency+='|InputRows\.|AlgorithmKeyRecord\.|ModelInfoFiles\.|ClusterText\.|OptimizeHttp\.|PredictBatch\.|PredictHttp\.|PredictSendCall\.|CombinePredictions\.|PredictProcess\.'
concurrency+='|AlertStep\.|ResultMessages\.|SearchAnomaly(Entries|Scores)\.|SearchDocument(Hits)?\.|SearchTermCheck\.|SearchEndpoint\.|SearchCriteria\.|SearchGathering\.|NegationText\.|ServiceErrorCheck\.|ServiceKey\.'
concurrency+='|StreamclusterEndpoint\.|ClusterInput\.|ClusterKMeans\.|ClusterRun\.|KeyedLocks\.|StreamWriterClaims\.|Served\.EachRefusal|TopicChurn\.|StopDelivery\.|ClientCloserAtExit\.'

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TSAN=ON \
  -DTARVO_BENCH=OFF >/dev/null
CCACHE_BASEDIR=$root cmake --build "$build" -j "$jobs"

# The sanitizer of GCC 12 maps its shadow memory at fixed places; kernels that
# randomise mmap addresses with more than 28 bits (vm.mmap_rnd_bits, raised by
# newer distributions) can put a library there, and every program then stops
# with "unexpected memory mapping". Without address randomisation it runs.
run=()
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28) -gt 28 ]]; then
  run=(setarch "$(uname -m)" -R)
fi

cd "$build"
if [[ $# -eq 0 ]]; then
  set -- -R "$concurrency"
fi
exec "${run[@]}" ctest --output-on-failure -j "$jobs" "$@"
