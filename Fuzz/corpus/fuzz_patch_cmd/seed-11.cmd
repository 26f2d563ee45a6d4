TargetVersion 3.3.0.5
Component a
Component b
SourceVersion 1
SourceVersion 2
