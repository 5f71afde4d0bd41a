// Prints the node id of a KRaft cluster's quorum leader (its active
// controller), as the cluster's own quorum description names it. Tests that
// stop the active controller on purpose read it here: a client's idea of the
// controller is any node the cluster picks, not the quorum's leader.
//
//   java -cp "<kafka jars>/*" QuorumLeader.java <bootstrap>
import java.util.Properties;
import java.util.concurrent.TimeUnit;
import org.apache.kafka.clients.admin.Admin;
import org.apache.kafka.clients.admin.AdminClientConfig;

public class QuorumLeader {
  public static void main(String[] args) throws Exception {
    Properties props = new Properties();
    props.put(AdminClientConfig.BOOTSTRAP_SERVERS_CONFIG, args[0]);
    props.put(AdminClientConfig.DEFAULT_API_TIMEOUT_MS_CONFIG, "30000");
    props.put(AdminClientConfig.REQUEST_TIMEOUT_MS_CONFIG, "10000");
    try (Admin admin = Admin.create(props)) {
      int leader =
          admin.describeMetadataQuorum().quorumInfo().get(60, TimeUnit.SECONDS).leaderId();
      System.out.println(leader);
    }
  }
}
