TargetVersion 3.3.0.5
DestBaseBuildNumber 100
SourceBaseBuildNumber 90
Component velm-bin
DestBaseBuildNumber 200
SourceBaseBuildNumber 190
