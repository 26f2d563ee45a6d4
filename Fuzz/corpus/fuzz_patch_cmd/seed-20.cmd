TargetVersion 3.3.0.5
Component kept
Language en
Component lost
